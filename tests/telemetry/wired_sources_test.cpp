#include "telemetry/wired_sources.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace strandel::telemetry {
namespace {

class WiredSourcesTest : public ::testing::Test {
 protected:
  WiredSourcesTest() : random_(3) {
    cfg_.AP.MACAddress = "aa:bb:cc:dd:ee:ff";
    cfg_.AP.Model = "EAP-X";
  }
  // No tools at all on the search path: ubus and bridge cannot run.
  SwitchEnv Env() { return SwitchEnv{base::DeviceRoot(root_.path()), base::ProcessRunner(tools_.path())}; }
  json::Object Document() {
    GeneratorOptions opts;
    opts.random = &random_;
    opts.wired = SystemWiredSources(cfg_, Env());
    Generator gen(cfg_, std::move(opts));
    json::Value item = gen.GenerateTelemetry(0);
    return item.as_object().at("output").as_object();
  }
  config::Config cfg_;
  Random random_;
  testing::TempDir root_;
  testing::TempDir tools_;
};

TEST_F(WiredSourcesTest, NothingOnTheDeviceGivesSimulatedPortsAndFixedClients) {
  json::Object out = Document();
  const auto& ports = out.at("ports").as_array();
  ASSERT_EQ(ports.size(), 9u);
  EXPECT_EQ(std::string(ports[0].as_object().at("name").as_string()), "eth0");
  EXPECT_TRUE(out.at("link-state").as_object().at("upstream").as_object().contains("ETH0"));
  ASSERT_EQ(out.at("clients").as_array().size(), 3u);
  EXPECT_EQ(std::string(out.at("clients").as_array()[0].as_object().at("mac").as_string()), "28:87:ba:1c:73:1b");
}

TEST_F(WiredSourcesTest, RealPortsReplaceTheSimulatedOnes) {
  root_.Write("sys/class/net/lan1/carrier", "1\n");
  root_.Write("sys/class/net/eth0/carrier", "1\n");
  json::Object out = Document();
  const auto& ports = out.at("ports").as_array();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(std::string(ports[0].as_object().at("name").as_string()), "lan1");
  EXPECT_TRUE(out.at("link-state").as_object().at("downstream").as_object().contains("LAN1"));
}

TEST_F(WiredSourcesTest, SwitchDocumentsOpenTheBatch) {
  auto docs = SwitchImmediateDocuments(cfg_, Env());
  ASSERT_EQ(docs.size(), 3u);
  for (const auto& d : docs) {
    ASSERT_TRUE(d.is_object());
    EXPECT_TRUE(d.as_object().at("command").is_string());
  }
}

}  // namespace
}  // namespace strandel::telemetry

#include "simulated_ap/wired_sources.h"

#include <gtest/gtest.h>

#include "simulated_ap/item_fields.h"
#include "simulated_ap/population.h"
#include "testutil/testutil.h"

namespace strandel::simulated_ap {
namespace {

class WiredSourcesTest : public ::testing::Test {
 protected:
  WiredSourcesTest() : random_(3) {
    cfg_.AP.MACAddress = "aa:bb:cc:dd:ee:ff";
    cfg_.AP.Model = "EAP-X";
  }
  // No tools at all on the search path: ubus and bridge cannot run.
  switch_device::SwitchEnv Env() {
    return switch_device::SwitchEnv{base::DeviceRoot(root_.Path()), base::ProcessRunner(tools_.Path())};
  }
  json::Object Document() {
    GeneratorOptions opts;
    opts.random = &random_;
    opts.wired = SystemWiredSources(cfg_, Env());
    Generator gen(cfg_, std::move(opts));
    json::Value item = fields::Document(gen.GenerateTelemetry(0));
    return item.as_object().at("output").as_object();
  }
  config::Config cfg_;
  telemetry::Random random_;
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
  EXPECT_EQ(std::string(out.at("clients").as_array()[0].as_object().at("mac").as_string()),
            "28:87:ba:1c:73:1b");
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

// The access point's document looks at the device only on a board. The
// fixture root always holds a port, an ARP neighbour and a forwarding entry,
// as a development machine's own /sys and /proc may.
TEST_F(WiredSourcesTest, AccessPointReadsTheDeviceOnlyOnABoard) {
  root_.Write("sys/class/net/lan3/carrier", "1\n");
  root_.Write("proc/net/arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "192.168.7.9      0x1         0x2         00:11:22:33:44:55     *        br-lan\n");
  struct Case {
    const char* name;
    bool board;
    size_t ports;
    const char* firstPort;
    const char* firstClient;
  };
  const Case cases[] = {
      {"simulated device", false, 9, "eth0", "28:87:ba:1c:73:1b"},
      {"board", true, 1, "lan3", "00:11:22:33:44:55"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.board) root_.Write("etc/board.json", "{}");
    EXPECT_EQ(switch_device::HasDeviceCollectors(Env()), c.board);
    GeneratorOptions opts;
    opts.random = &random_;
    opts.wired = AccessPointWiredSources(cfg_, Env());
    Generator gen(cfg_, std::move(opts));
    json::Value item = fields::Document(gen.GenerateTelemetry(0));
    const json::Object& out = item.as_object().at("output").as_object();
    const auto& ports = out.at("ports").as_array();
    ASSERT_EQ(ports.size(), c.ports);
    EXPECT_EQ(std::string(ports[0].as_object().at("name").as_string()), c.firstPort);
    const auto& clients = out.at("clients").as_array();
    ASSERT_FALSE(clients.empty());
    EXPECT_EQ(std::string(clients[0].as_object().at("mac").as_string()), c.firstClient);
    EXPECT_EQ(out.at("mac_table"), out.at("clients"));
  }
}

}  // namespace
}  // namespace strandel::simulated_ap

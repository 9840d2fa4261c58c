#include "simulated_ap/mock_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace strandel::simulated_ap {
namespace {

TEST(MockPortsTest, PortCountDependsOnModel) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"KVT540C-2QQX", 11}, {"tessaly,kvt540c-2qqx", 11}, {"Edge SwItCh 8", 11}, {"ap-200", 9}, {"", 9}};
  for (const auto& [model, count] : cases) {
    SCOPED_TRACE(model);
    config::Config cfg;
    cfg.AP.Model = model;
    const switch_device::PortCollection c = GenerateMockPorts(cfg);
    ASSERT_EQ(c.Ports.size(), count);
    for (size_t i = 0; i < c.Ports.size(); ++i) {
      const switch_device::PortInfo& p = c.Ports[i];
      EXPECT_EQ(p.Name, i == 0 ? "eth0" : "lan" + std::to_string(i));
      EXPECT_EQ(p.PortType, i == 0 ? "upstream" : "downstream");
      EXPECT_EQ(p.Link, i <= 4 ? "up" : "down");
      EXPECT_EQ(p.Speed, i <= 4 ? 1000 : 0);
      EXPECT_EQ(p.AuthStatus, i <= 4);
      EXPECT_EQ(p.Counters.RxBytes, static_cast<int64_t>(i + 1) * 1000000);
    }
    EXPECT_EQ(c.Ports[1].Counters.RxBytes, 2000000);
    EXPECT_EQ(c.Ports[1].Counters.TxPackets, 1000);
    const json::Object& ls = c.linkState.as_object();
    EXPECT_EQ(ls.at("upstream").as_object().size(), 1u);
    EXPECT_TRUE(ls.at("upstream").as_object().contains("ETH0"));
    EXPECT_EQ(ls.at("downstream").as_object().size(), count - 1);
    EXPECT_EQ(
        json::Write(ls.at("downstream").at("LAN1")),
        R"({"carrier":1,"counters":{"rx_bytes":2000000,"rx_dropped":0,"rx_errors":0,"rx_packets":2000,)"
        R"("tx_bytes":1000000,"tx_dropped":0,"tx_errors":0,"tx_packets":1000},"duplex":"full","pvid":1,)"
        R"("speed":1000})");
  }
}

}  // namespace
}  // namespace strandel::simulated_ap

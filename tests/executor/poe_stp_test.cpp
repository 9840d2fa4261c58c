#include <gtest/gtest.h>

#include "device_fixture.h"

namespace strandel::executor {
namespace {

using testing::FakeSwitch;
using testing::LogCapture;

using Lines = std::vector<std::string>;

class PoEProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // port4 (lan5) is missing on purpose.
    sw_.Package("poe",
                "config global 'global'\n\toption budget '120'\n\n"
                "config port 'port0'\n\toption enable '1'\n\toption priority '1'\n\n"
                "config port 'port1'\n\toption enable '0'\n\n"
                "config port 'port2'\n\toption name 'lan3'\n");
  }
  Status Apply(const std::string& doc) {
    auto st = DecodeExpectedState(doc);
    if (!st) return st.error();
    return sw_.MakeExecutor().ApplyPoE(*st);
  }
  FakeSwitch sw_;
  LogCapture log_;
};

TEST_F(PoEProviderTest, WritesOnlyWhatDiffersThenCommitsAndReloads) {
  ASSERT_TRUE(Apply(R"({"ports": {"lan3": {"poe_status": "Disable"}, "lan1": {"poe_status": "ENABLE",
      "poe_priority": 2}, "lan2": {"poe_status": "enable", "poe_priority": 0}}})"));
  const Lines want = {"poe.global=global",    "poe.global.budget='120'", "poe.port0=port",
                      "poe.port0.enable='1'", "poe.port0.priority='2'",  "poe.port1=port",
                      "poe.port1.enable='1'", "poe.port2=port",          "poe.port2.name='lan3'",
                      "poe.port2.enable='0'"};
  EXPECT_EQ(sw_.Show("poe"), want);
  EXPECT_FALSE(sw_.Staged("poe"));
  EXPECT_EQ(log_.Lines(), (Lines{"[PoE Provider] Reconciling PoE state across 3 port(s)...",
                                 "[PoE Provider] lan1: priority 1 -> 2", "[PoE Provider] lan2: enable 0 -> 1",
                                 "[PoE Provider] lan3: enable  -> 0",
                                 "[PoE Provider] Applied 3 PoE change(s). Reloading poed via ubus..."}));
  EXPECT_EQ(sw_.CallsOf("ubus"), Lines{"ubus call poe reload {}"});
  EXPECT_EQ(sw_.Calls().back(), "ubus call poe reload {}");
}

TEST_F(PoEProviderTest, PortsWithoutSectionsArePassedOver) {
  ASSERT_TRUE(Apply(R"({"ports": {"lan9": {"poe_status": "enable"}, "lan0": {"poe_status": "enable"},
      "wan": {"poe_status": "enable"}, "eth1": {"poe_status": "enable"}, "lan5": {"poe_status": "enable"}}})"));
  EXPECT_EQ(log_.Lines(), (Lines{"[PoE Provider] Reconciling PoE state across 5 port(s)...",
                                 "[PoE Provider] Skipping port lan5 (poe.port4): section absent",
                                 "[PoE Provider] PoE state in sync. No changes needed."}));
  EXPECT_TRUE(sw_.CallsOf("uci set").empty());
}

TEST_F(PoEProviderTest, InSyncOrUnusableValuesChangeNothing) {
  ASSERT_TRUE(Apply(R"({"ports": {"lan1": {"poe_status": "enable", "poe_priority": 1},
      "lan2": {"poe_status": "enabled", "poe_priority": 4}, "lan3": {"poe_status": ""}}})"));
  EXPECT_EQ(log_.Lines(), (Lines{"[PoE Provider] Reconciling PoE state across 3 port(s)...",
                                 "[PoE Provider] PoE state in sync. No changes needed."}));
  EXPECT_TRUE(sw_.CallsOf("uci set").empty());
  EXPECT_TRUE(sw_.CallsOf("uci commit").empty());
  EXPECT_TRUE(sw_.CallsOf("ubus").empty());
}

TEST_F(PoEProviderTest, AbsentPortsAreSilentEmptyPortsAreInSync) {
  ASSERT_TRUE(Apply("{}"));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(sw_.Calls().empty());
  ASSERT_TRUE(Apply(R"({"ports": {}})"));
  EXPECT_EQ(log_.Lines(), (Lines{"[PoE Provider] Reconciling PoE state across 0 port(s)...",
                                 "[PoE Provider] PoE state in sync. No changes needed."}));
}

TEST_F(PoEProviderTest, FailedSetIsNeitherLoggedNorCounted) {
  sw_.FailUci("set");
  ASSERT_TRUE(Apply(R"({"ports": {"lan2": {"poe_status": "enable"}}})"));
  EXPECT_EQ(log_.Lines().back(), "[PoE Provider] PoE state in sync. No changes needed.");
  EXPECT_TRUE(sw_.CallsOf("uci commit").empty());
}

TEST_F(PoEProviderTest, FailedCommitIsReturned) {
  sw_.FailUci("commit:poe");
  Status st = Apply(R"({"ports": {"lan2": {"poe_status": "enable"}}})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(log_.Lines().back(), "[PoE Provider] Failed to commit poe: exit status 1");
  EXPECT_TRUE(sw_.CallsOf("ubus").empty());
}

class STPProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sw_.Package("network", "config device 'switch'\n\toption type 'bridge'\n\toption stp '0'\n");
    sw_.Answer("ip", "default via 192.168.1.1 dev lan2 proto dhcp\n");
  }
  Status Apply(const std::string& doc) {
    auto st = DecodeExpectedState(doc);
    if (!st) return st.error();
    return sw_.MakeExecutor().ApplySTP(*st);
  }
  FakeSwitch sw_;
  LogCapture log_;
};

TEST_F(STPProviderTest, EnablesSpanningTreeThenPriorityThenGuards) {
  ASSERT_TRUE(Apply(R"({"stp": {"enabled": true, "priority": 8}, "ports": {
      "lan1": {"stp_bpdu_guard": true}, "lan2": {"stp_bpdu_guard": true},
      "lan3": {"stp_bpdu_guard": false}, "lan4": {"stp_edge_port": true}}})"));
  EXPECT_EQ(sw_.Show("network").back(), "network.switch.stp='1'");
  EXPECT_FALSE(sw_.Staged("network"));
  EXPECT_EQ(log_.Lines(), (Lines{"[STP Provider] Reconciling STP state (enabled=true, priority=8)...",
                                 "[STP Provider] UCI network.switch.stp: 0 -> 1",
                                 "[STP Provider] Bridge switch priority set to 32768",
                                 "[STP Provider] Port lan1 BPDU guard -> on",
                                 "[STP Provider] Skipping BPDU guard on management uplink port lan2",
                                 "[STP Provider] Port lan3 BPDU guard -> off"}));
  Lines tools;
  for (const auto& c : sw_.Calls()) {
    if (c.rfind("uci", 0) != 0) tools.push_back(c);
  }
  EXPECT_EQ(tools, (Lines{"/etc/init.d/network reload", "ip link set dev switch type bridge priority 32768",
                          "ip route show default", "bridge link set dev lan1 guard on",
                          "bridge link set dev lan3 guard off"}));
}

TEST_F(STPProviderTest, PriorityStepsAreScaled) {
  const std::pair<const char*, const char*> cases[] = {{"8", "32768"},  {"0", "0"},   {"4096", "4096"},
                                                       {"15", "61440"}, {"16", "16"}, {"-1", "-4096"}};
  for (const auto& [in, out] : cases) {
    FakeSwitch fresh;
    fresh.Package("network", "config device 'switch'\n\toption stp '1'\n");
    auto st = DecodeExpectedState(std::string(R"({"stp": {"enabled": true, "priority": )") + in + "}}");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(fresh.MakeExecutor().ApplySTP(*st));
    EXPECT_EQ(fresh.CallsOf("ip link"),
              Lines{std::string("ip link set dev switch type bridge priority ") + out});
  }
}

TEST_F(STPProviderTest, DisabledAndInSyncStillAppliesGuards) {
  ASSERT_TRUE(Apply(R"({"stp": {"enabled": false, "priority": 4}, "ports": {
      "lan1": {"stp_bpdu_guard": false}}})"));
  EXPECT_TRUE(sw_.CallsOf("uci set").empty());
  EXPECT_TRUE(sw_.CallsOf("uci commit").empty());
  EXPECT_TRUE(sw_.CallsOf("ip link").empty());
  EXPECT_EQ(sw_.CallsOf("bridge"), Lines{"bridge link set dev lan1 guard off"});
  EXPECT_EQ(log_.Lines().front(), "[STP Provider] Reconciling STP state (enabled=false, priority=4)...");
}

TEST_F(STPProviderTest, ToolFailuresAreLoggedAndDoNotStopTheProvider) {
  sw_.Answer("ip", "", 2);
  sw_.Answer("bridge", "", 1);
  ASSERT_TRUE(Apply(R"({"stp": {"enabled": true, "priority": 2}, "ports": {
      "lan1": {"stp_bpdu_guard": true}, "lan3": {"stp_bpdu_guard": true}}})"));
  // With the route lookup failing, lan1 counts as the uplink.
  EXPECT_EQ(log_.Lines(), (Lines{"[STP Provider] Reconciling STP state (enabled=true, priority=2)...",
                                 "[STP Provider] UCI network.switch.stp: 0 -> 1",
                                 "[STP Provider] Failed to set bridge priority to 8192: exit status 2",
                                 "[STP Provider] Skipping BPDU guard on management uplink port lan1",
                                 "[STP Provider] Failed to set BPDU guard on on lan3: exit status 1"}));
}

TEST_F(STPProviderTest, FailedCommitSkipsTheReload) {
  sw_.FailUci("commit:network");
  ASSERT_TRUE(Apply(R"({"stp": {"enabled": true, "priority": 8}})"));
  EXPECT_TRUE(sw_.CallsOf("/etc/init.d/network").empty());
  EXPECT_TRUE(sw_.Staged("network"));
}

TEST_F(STPProviderTest, NoSectionNoAction) {
  ASSERT_TRUE(Apply(R"({"ports": {"lan1": {"stp_bpdu_guard": true}}})"));
  EXPECT_TRUE(sw_.Calls().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace strandel::executor

// ApplyPushState: decoding, capability walk, and that a bad document leaves
// the switch alone.

#include <gtest/gtest.h>

#include "device_fixture.h"

namespace strandel::executor {
namespace {

using testing::FakeSwitch;
using testing::LogCapture;

constexpr const char* kPoePackage =
    "config port 'port0'\n\toption enable '1'\n\nconfig port 'port1'\n\toption enable '1'\n";
constexpr const char* kNetworkPackage =
    "config device 'switch'\n\toption type 'bridge'\n\toption stp '0'\n\n"
    "config bridge-vlan 'v1'\n\toption device 'switch'\n\toption vlan '1'\n\tlist ports 'lan1:u*'\n";

class ApplyPushStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sw_.Package("network", kNetworkPackage);
    sw_.Package("poe", kPoePackage);
    sw_.Package("lockwickd", "config server\n\toption enable '1'\n");
    sw_.root.Write("etc/shadow", "root:OLD:19000:0:99999:7:::\n", 0600);
  }
  FakeSwitch sw_;
  LogCapture log_;
};

TEST_F(ApplyPushStateTest, EmptyCapabilityListLogsHeaderOnly) {
  Executor ex = sw_.MakeExecutor();
  ASSERT_TRUE(ex.ApplyPushState(R"({"schema_version": 7, "device": {"name": "sw1", "mac": "aa:bb"},
      "capabilities": [], "stp": {"enabled": true}, "ports": {"lan1": {"poe_status": "disable"}}})"));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Applying ZAD push_state Schema v7 for sw1 (MAC: aa:bb)",
                                                    "Pushed capabilities: []"}));
  EXPECT_TRUE(sw_.Calls().empty());
}

TEST_F(ApplyPushStateTest, CapabilityOrderDecidesProviderOrder) {
  const std::string ports = R"("ports": {"lan1": {"poe_status": "disable", "untagged_vlan": 10}})";
  for (const bool vlansFirst : {true, false}) {
    FakeSwitch fresh;
    fresh.Package("network", kNetworkPackage);
    fresh.Package("poe", kPoePackage);
    LogCapture lines;
    Executor ex = fresh.MakeExecutor();
    const std::string caps = vlansFirst ? R"(["vlans", "poe"])" : R"(["poe", "vlans"])";
    ASSERT_TRUE(ex.ApplyPushState("{\"capabilities\": " + caps + ", " + ports + "}"));
    const auto calls = fresh.Calls();
    const auto commitNetwork = std::find(calls.begin(), calls.end(), "uci commit network");
    const auto commitPoe = std::find(calls.begin(), calls.end(), "uci commit poe");
    ASSERT_NE(commitNetwork, calls.end());
    ASSERT_NE(commitPoe, calls.end());
    EXPECT_EQ(commitNetwork < commitPoe, vlansFirst);
    EXPECT_EQ(lines.Lines().at(1),
              vlansFirst ? "Pushed capabilities: [vlans, poe]" : "Pushed capabilities: [poe, vlans]");
  }
}

TEST_F(ApplyPushStateTest, UnknownAndMiscasedCapabilitiesAreIgnored) {
  Executor ex = sw_.MakeExecutor();
  ASSERT_TRUE(ex.ApplyPushState(R"({"capabilities": ["PoE", "lldp", "STP", "Credentials"],
      "ports": {"lan1": {"poe_status": "disable"}}, "stp": {"enabled": true, "priority": 8},
      "credentials": {"root": {"password_hash": "$6$new"}}})"));
  EXPECT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines().at(1), "Pushed capabilities: [PoE, lldp, STP, Credentials]");
  EXPECT_TRUE(sw_.Calls().empty());
  EXPECT_EQ(sw_.root.Read("etc/shadow"), "root:OLD:19000:0:99999:7:::\n");
}

TEST_F(ApplyPushStateTest, RepeatedCapabilityRunsTwice) {
  Executor ex = sw_.MakeExecutor();
  ASSERT_TRUE(ex.ApplyPushState(R"({"capabilities": ["admin_status", "admin_status"],
      "ports": {"lan1": {"admin_status": "down"}}})"));
  EXPECT_EQ(sw_.CallsOf("ip link set"),
            (std::vector<std::string>{"ip link set dev lan1 down", "ip link set dev lan1 down"}));
}

TEST_F(ApplyPushStateTest, ProviderErrorIsLoggedAndTheWalkGoesOn) {
  sw_.FailUci("commit:poe");
  Executor ex = sw_.MakeExecutor();
  ASSERT_TRUE(ex.ApplyPushState(R"({"capabilities": ["poe", "admin_status"],
      "ports": {"lan1": {"poe_status": "disable", "admin_status": "up"}}})"));
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "[PoE Provider] lan1: enable 1 -> 0");
  EXPECT_EQ(lines[4], "[PoE Provider] Failed to commit poe: exit status 1");
  EXPECT_EQ(lines[5], "Error applying PoE: exit status 1");
  EXPECT_EQ(lines[6], "[AdminStatus Provider] Applied admin_status to 1 port(s).");
  EXPECT_TRUE(sw_.Staged("poe"));
  EXPECT_TRUE(sw_.CallsOf("ubus").empty());
}

TEST_F(ApplyPushStateTest, MalformedDocumentChangesNothing) {
  const std::string before = sw_.Committed("network");
  const char* docs[] = {
      R"({"capabilities": ["vlans", "poe", "credentials", "admin_status", "wired_radius", "stp"],
          "ports": "lan1", "credentials": {"root": {"password_hash": "$6$x"}}})",
      R"({"capabilities": ["vlans", "credentials"], "ports": {"lan1": {"untagged_vlan": 10.5}},
          "credentials": {"root": {"password_hash": "$6$x"}}})",
      R"({"capabilities": ["vlans", "credentials"], "credentials": {"root": {"password_hash": "$6$x"}})",
  };
  for (const char* doc : docs) {
    Executor ex = sw_.MakeExecutor();
    Status st = ex.ApplyPushState(doc);
    ASSERT_FALSE(st.ok()) << doc;
    EXPECT_EQ(st.error().Message().rfind("unmarshal ZAD expected_state (v8): ", 0), 0u)
        << st.error().Message();
    ASSERT_NE(st.error().Cause(), nullptr);
  }
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(sw_.Calls().empty());
  EXPECT_EQ(sw_.Committed("network"), before);
  EXPECT_FALSE(sw_.Staged("network"));
  EXPECT_EQ(sw_.root.Read("etc/shadow"), "root:OLD:19000:0:99999:7:::\n");
}

TEST_F(ApplyPushStateTest, IgnoredFieldsHaveNoEffect) {
  Executor ex = sw_.MakeExecutor();
  ASSERT_TRUE(ex.ApplyPushState(R"({"capabilities": ["admin_status"], "device": {"id": 77},
      "vexlo_endpoints": {"x": [1, {"y": null}]}, "generated_at": "whenever",
      "credentials": {"schema": 3}, "wired_radius": {"nas-identifier": "n"},
      "ports": {"lan2": {"stp_edge_port": true}}})"));
  EXPECT_TRUE(sw_.Calls().empty());
  EXPECT_EQ(log_.Lines().size(), 2u);
}

}  // namespace
}  // namespace strandel::executor

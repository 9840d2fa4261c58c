#include <gtest/gtest.h>

#include <algorithm>

#include "device_fixture.h"
#include "executor/internal.h"

namespace strandel::executor {
namespace {

using testing::FakeSwitch;
using testing::LogCapture;

using Lines = std::vector<std::string>;

class VLANProviderTest : public ::testing::Test {
 protected:
  Status Apply(const std::string& doc) {
    auto st = DecodeExpectedState(doc);
    if (!st) return st.error();
    Executor ex = sw_.MakeExecutor();
    return ex.ApplyVLANs(*st);
  }
  // The show lines of one section.
  Lines Section(const std::string& name) {
    Lines out;
    for (const auto& l : sw_.Show("network")) {
      if (l.rfind("network." + name + "=", 0) == 0 || l.rfind("network." + name + ".", 0) == 0)
        out.push_back(l);
    }
    return out;
  }
  FakeSwitch sw_;
  LogCapture log_;
};

TEST_F(VLANProviderTest, BuildsMemberListsPerVLAN) {
  sw_.Package("network",
              "config device 'switch'\n\toption type 'bridge'\n\n"
              "config bridge-vlan 'v1'\n\toption device 'switch'\n\toption vlan '1'\n"
              "\tlist ports 'lan1:u*'\n\tlist ports 'lan2:u*'\n");
  ASSERT_TRUE(Apply(R"({"vlans": [1, 10, 20, 30], "ports": {
      "lan1": {"untagged_vlan": 10, "tagged_vlans": [20, 30]},
      "lan2": {"untagged_vlan": 20}}})"));

  EXPECT_EQ(Section("v1"),
            (Lines{"network.v1=bridge-vlan", "network.v1.device='switch'", "network.v1.vlan='1'"}));
  EXPECT_EQ(Section("vexlovlan_10"),
            (Lines{"network.vexlovlan_10=bridge-vlan", "network.vexlovlan_10.device='switch'",
                   "network.vexlovlan_10.vlan='10'", "network.vexlovlan_10.ports='lan1:u*'"}));
  EXPECT_EQ(Section("vexlovlan_20").back(), "network.vexlovlan_20.ports='lan2:u*' 'lan1:t'");
  EXPECT_EQ(Section("vexlovlan_30").back(), "network.vexlovlan_30.ports='lan1:t'");
  EXPECT_TRUE(Section("vexlovlan_1").empty());
  EXPECT_FALSE(sw_.Staged("network"));

  EXPECT_EQ(log_.Lines(), (Lines{"[VLAN Provider] Reconciling 4 referenced VLAN(s) across 2 port(s)...",
                                 "[VLAN Provider] Applied 7 VLAN section change(s). Reloading network..."}));
  const auto calls = sw_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "uci commit network");
  EXPECT_EQ(calls.back(), "/etc/init.d/network reload");
  // Member lists are rewritten with one argument per entry, "*" literal.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "uci add_list network.vexlovlan_20.ports=lan1:t"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "uci delete network.v1.ports"), calls.end());
}

TEST_F(VLANProviderTest, CreatesVLAN1SectionWhenV1IsMissing) {
  sw_.Package("network", "config device 'switch'\n\toption type 'bridge'\n");
  ASSERT_TRUE(Apply(R"({"ports": {"lan1": {}, "lan2": {"untagged_vlan": 0}, "lan3": {"untagged_vlan": -4},
      "eth0": {"untagged_vlan": 50}, "wan": {"untagged_vlan": 60}, "la": {}}})"));
  EXPECT_EQ(
      Section("vexlovlan_1"),
      (Lines{"network.vexlovlan_1=bridge-vlan", "network.vexlovlan_1.device='switch'",
             "network.vexlovlan_1.vlan='1'", "network.vexlovlan_1.ports='lan1:u*' 'lan2:u*' 'lan3:u*'"}));
  EXPECT_TRUE(Section("vexlovlan_50").empty());
  EXPECT_TRUE(Section("vexlovlan_60").empty());
  EXPECT_TRUE(Section("v1").empty());
  EXPECT_EQ(log_.Lines().back(), "[VLAN Provider] Applied 2 VLAN section change(s). Reloading network...");
}

TEST_F(VLANProviderTest, TaggedListsSkipPVIDZeroNegativeButKeepRepeats) {
  sw_.Package("network", "config bridge-vlan 'v1'\n\toption vlan '1'\n");
  ASSERT_TRUE(Apply(R"({"ports": {"lan1": {"untagged_vlan": 5, "tagged_vlans": [5, 0, -3, 10, 10]}}})"));
  EXPECT_EQ(Section("vexlovlan_10").back(), "network.vexlovlan_10.ports='lan1:t' 'lan1:t'");
  EXPECT_EQ(Section("vexlovlan_5").back(), "network.vexlovlan_5.ports='lan1:u*'");
  EXPECT_TRUE(Section("vexlovlan_0").empty());
}

TEST_F(VLANProviderTest, ExistingSectionsKeepTheirOptionsAndStillGetRewritten) {
  sw_.Package(
      "network",
      "config bridge-vlan 'v1'\n\toption device 'switch'\n\toption vlan '1'\n\tlist ports 'lan2:u*'\n\n"
      "config bridge-vlan 'vexlovlan_10'\n\toption device 'other'\n\toption vlan '99'\n"
      "\tlist ports 'lan1:u*'\n\tlist ports 'lan7:t'\n\n"
      "config bridge-vlan 'vexlovlan_40'\n\toption vlan '40'\n\tlist ports 'lan4:u*'\n");
  ASSERT_TRUE(Apply(R"({"vlans": [40], "ports": {"lan1": {"untagged_vlan": 10}}})"));
  EXPECT_EQ(Section("vexlovlan_10"),
            (Lines{"network.vexlovlan_10=bridge-vlan", "network.vexlovlan_10.device='other'",
                   "network.vexlovlan_10.vlan='99'", "network.vexlovlan_10.ports='lan1:u*'"}));
  // Unreferenced sections are neither changed nor removed; VLAN 1 is emptied.
  EXPECT_EQ(Section("vexlovlan_40").back(), "network.vexlovlan_40.ports='lan4:u*'");
  EXPECT_EQ(Section("v1").back(), "network.v1.vlan='1'");
  EXPECT_EQ(log_.Lines(), (Lines{"[VLAN Provider] Reconciling 1 referenced VLAN(s) across 1 port(s)...",
                                 "[VLAN Provider] Applied 2 VLAN section change(s). Reloading network..."}));
  EXPECT_EQ(sw_.CallsOf("uci set"), Lines{});
}

TEST_F(VLANProviderTest, WithoutPortsStillEmptiesVLAN1AndReloads) {
  sw_.Package("network", "config bridge-vlan 'v1'\n\toption vlan '1'\n\tlist ports 'lan1:u*'\n");
  ASSERT_TRUE(Apply(R"({"vlans": [1, 2]})"));
  EXPECT_EQ(Section("v1"), (Lines{"network.v1=bridge-vlan", "network.v1.vlan='1'"}));
  EXPECT_EQ(log_.Lines().front(), "[VLAN Provider] Reconciling 2 referenced VLAN(s) across 0 port(s)...");
  EXPECT_EQ(sw_.CallsOf("/etc/init.d/network"), Lines{"/etc/init.d/network reload"});
}

// Every (section, entry) of a port in the bridge-vlan sections, as
// "section entry", in the order uci shows them.
Lines MembershipsOf(const std::string& show, const std::string& port) {
  Lines out;
  for (const auto& e : ParseUciShow(show)) {
    if (e.option != "ports") continue;
    for (const auto& m : e.values) {
      if (m.substr(0, m.find(':')) == port) out.push_back(e.section + " " + m);
    }
  }
  return out;
}

// A port the document places ends with exactly the memberships the document
// gives it in the sections the provider writes, whatever earlier documents
// gave it; other ports' entries and sections the provider does not write
// are left alone.
TEST_F(VLANProviderTest, MovedPortsKeepNoEarlierMembership) {
  sw_.Package(
      "network",
      "config device 'switch'\n\toption type 'bridge'\n\n"
      "config bridge-vlan 'v1'\n\toption device 'switch'\n\toption vlan '1'\n"
      "\tlist ports 'lan1:u*'\n\tlist ports 'lan2:u*'\n\tlist ports 'lan3:u*'\n\tlist ports 'lan4:u*'\n\n"
      "config bridge-vlan 'guest'\n\toption device 'switch'\n\toption vlan '77'\n"
      "\tlist ports 'lan1:u*'\n");
  ASSERT_TRUE(Apply(R"({"ports": {"lan1": {"untagged_vlan": 10}, "lan2": {"tagged_vlans": [10, 30]},
      "lan3": {"untagged_vlan": 20, "tagged_vlans": [10]}, "lan4": {"tagged_vlans": [10]}}})"));
  EXPECT_EQ(Section("vexlovlan_10").back(),
            "network.vexlovlan_10.ports='lan1:u*' 'lan2:t' 'lan3:t' 'lan4:t'");

  // lan1 moves from VLAN 10 to 40, lan2's tags move from 10 and 30 to 40,
  // lan3 drops its tag; lan4 is not in this document.
  ASSERT_TRUE(Apply(R"({"ports": {"lan1": {"untagged_vlan": 40}, "lan2": {"tagged_vlans": [40]},
      "lan3": {"untagged_vlan": 20}}})"));
  const std::string show = sw_.ShowText("network");
  struct Case {
    std::string port;
    Lines want;
  };
  const Case cases[] = {
      {"lan1", {"guest lan1:u*", "vexlovlan_40 lan1:u*"}},  // guest is not the provider's
      {"lan2", {"v1 lan2:u*", "vexlovlan_40 lan2:t"}},
      {"lan3", {"vexlovlan_20 lan3:u*"}},
      {"lan4", {"vexlovlan_10 lan4:t"}},  // not placed: its tag stays
  };
  for (const auto& c : cases) EXPECT_EQ(MembershipsOf(show, c.port), c.want) << c.port << "\n" << show;
  // Emptied sections stay, with their options.
  EXPECT_EQ(Section("vexlovlan_30"),
            (Lines{"network.vexlovlan_30=bridge-vlan", "network.vexlovlan_30.device='switch'",
                   "network.vexlovlan_30.vlan='30'"}));
  EXPECT_FALSE(sw_.Staged("network"));
  // Referenced 1, 20, 40; created 40; 10 and 30 cleaned.
  EXPECT_EQ(log_.Lines().back(), "[VLAN Provider] Applied 6 VLAN section change(s). Reloading network...");
  const auto calls = sw_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "uci commit network");
}

TEST_F(VLANProviderTest, OldVLAN1SectionLosesPlacedPortsOnceV1Exists) {
  // vexlovlan_1 was written while there was no v1; now v1 is VLAN 1's section.
  sw_.Package("network",
              "config bridge-vlan 'v1'\n\toption vlan '1'\n\n"
              "config bridge-vlan 'vexlovlan_1'\n\toption vlan '1'\n"
              "\tlist ports 'lan1:u*'\n\tlist ports 'lan1:u*'\n\tlist ports 'lan9:u*'\n\n"
              "config bridge-vlan 'vexlovlan_x'\n\tlist ports 'lan1:t'\n\n"
              "config interface 'vexlovlan_5'\n\tlist ports 'lan1:t'\n");
  ASSERT_TRUE(Apply(R"({"ports": {"lan1": {"untagged_vlan": 10}}})"));
  const std::string show = sw_.ShowText("network");
  EXPECT_EQ(MembershipsOf(show, "lan1"),
            (Lines{"vexlovlan_x lan1:t", "vexlovlan_5 lan1:t", "vexlovlan_10 lan1:u*"}))
      << show;
  EXPECT_EQ(MembershipsOf(show, "lan9"), Lines{"vexlovlan_1 lan9:u*"});
}

TEST_F(VLANProviderTest, FailedCommitIsReturnedWithoutReload) {
  sw_.Package("network", "config bridge-vlan 'v1'\n\toption vlan '1'\n");
  sw_.FailUci("commit:network");
  Status st = Apply(R"({"ports": {"lan1": {"untagged_vlan": 10}}})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "exit status 1");
  EXPECT_EQ(log_.Lines().back(), "[VLAN Provider] Failed to commit network config: exit status 1");
  EXPECT_TRUE(sw_.CallsOf("/etc/init.d/network").empty());
  EXPECT_TRUE(sw_.Staged("network"));
}

TEST(MgmtUplinkTest, FindsTheLanPortOfTheDefaultRoute) {
  const struct {
    const char* routes;
    int status;
    const char* want;
  } cases[] = {
      {"default via 192.168.1.254 dev lan5 proto static\n", 0, "lan5"},
      {"default via 192.168.1.254 dev switch.1 \n", 0, "lan1"},
      {"", 0, "lan1"},
      {"default via 10.0.0.1 dev lan3\n", 1, "lan1"},
      {"default via 10.0.0.1 dev eth0 metric 5\ndefault dev\tlan7 metric 10\n", 0, "lan7"},
      {"default dev wan dev lan2\n", 0, "lan2"},
      {"default via 10.0.0.1 dev\n", 0, "lan1"},
  };
  for (const auto& c : cases) {
    FakeSwitch sw;
    sw.Answer("ip", c.routes, c.status);
    EXPECT_EQ(sw.MakeExecutor().detectMgmtUplinkPort(), c.want) << c.routes;
    EXPECT_EQ(sw.Calls(), Lines{"ip route show default"});
  }
}

TEST(MgmtUplinkTest, CapturedRouteOutputYieldsLan1) {
  FakeSwitch sw;
  auto sample = base::ReadWholeFile(testing::SampleDir() + "/ip-route-show-default.txt");
  ASSERT_TRUE(sample.ok());
  sw.Answer("ip", *sample);
  EXPECT_EQ(sw.MakeExecutor().detectMgmtUplinkPort(), "lan1");
}

TEST(MgmtUplinkTest, MissingIpMeansLan1) {
  FakeSwitch sw;
  executor::Executor ex{base::DeviceRoot(sw.root.Path()), base::ProcessRunner(sw.root.Path())};
  EXPECT_EQ(ex.detectMgmtUplinkPort(), "lan1");
}

}  // namespace
}  // namespace strandel::executor

#include "switch_device/ports.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "base/sync.h"
#include "switch_device/switch_fixture.h"

namespace strandel::switch_device {
namespace {

class PortsTest : public switchtest::SwitchFixture {
 protected:
  // A port directory; only the given attribute files exist.
  void Port(const std::string& name, const std::map<std::string, std::string>& files = {}) {
    Dir("/sys/class/net/" + name);
    for (const auto& [file, content] : files) File("/sys/class/net/" + name + "/" + file, content);
  }

  const PortInfo* Find(const PortCollection& c, const std::string& name) {
    for (const auto& p : c.Ports) {
      if (p.Name == name) return &p;
    }
    return nullptr;
  }
};

TEST_F(PortsTest, KeepsOnlyLanAndPortInterfacesInByteOrder) {
  for (const char* n : {"lan1", "lan2", "lan10", "port1", "eth0", "switch", "lo", "wan"}) Port(n);
  const PortCollection c = CollectSystemPorts(Env());
  std::vector<std::string> names;
  for (const auto& p : c.Ports) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"lan1", "lan10", "lan2", "port1"}));
  for (const auto& p : c.Ports) EXPECT_EQ(p.PortType, "downstream");
}

struct PortCase {
  const char* what;
  std::map<std::string, std::string> files;
  std::string ubusDevice;  // JSON object for lan1 in the device status, or empty
  std::string link;
  int carrier;
  int64_t speed;
  std::string duplex;
  int64_t pvid;
  bool auth;
};

TEST_F(PortsTest, ReadsSysfsAndRefinesWithDeviceStatus) {
  const std::vector<PortCase> cases = {
      {"plain up port",
       {{"carrier", "1\n"}, {"speed", "1000\n"}, {"duplex", "full\n"}, {"brport/pvid", "10\n"}},
       "",
       "up",
       1,
       1000,
       "full",
       10,
       false},
      {"speed -1 refined by ubus 100H",
       {{"carrier", "0\n"}, {"speed", "-1\n"}},
       R"({"carrier":true,"speed":"100H","auth_status":true})",
       "up",
       1,
       100,
       "half",
       1,
       true},
      {"carrier without speed gets 1000", {{"carrier", "1\n"}}, "", "up", 1, 1000, "full", 1, false},
      {"duplex text kept as read", {{"duplex", "unknown\n"}}, "", "down", 0, 0, "unknown", 1, false},
      {"empty duplex is full", {{"duplex", "  \n"}}, "", "down", 0, 0, "full", 1, false},
      {"pvid 0 means untagged default", {{"brport/pvid", "0"}}, "", "down", 0, 0, "full", 1, false},
      {"ubus carrier false leaves sysfs carrier",
       {{"carrier", "1"}, {"speed", "100"}},
       R"({"carrier":false,"speed":"1000F"})",
       "up",
       1,
       100,
       "full",
       1,
       false},
      {"sysfs speed wins over ubus speed",
       {{"speed", "10"}},
       R"({"speed":"100H"})",
       "down",
       0,
       10,
       "full",
       1,
       false},
      {"ubus speed that does not parse", {}, R"({"speed":"fastF"})", "down", 0, 0, "full", 1, false},
      {"ubus lower-case suffixes",
       {{"carrier", "1"}},
       R"({"speed":"2500fh"})",
       "up",
       1,
       2500,
       "half",
       1,
       false},
      {"ubus values of other types ignored",
       {{"carrier", "0"}},
       R"({"carrier":1,"speed":1000,"auth_status":"yes"})",
       "down",
       0,
       0,
       "full",
       1,
       false},
      {"garbage attribute files",
       {{"carrier", "yes"}, {"speed", "fast"}, {"brport/pvid", "99999999999999999999999"}},
       "",
       "down",
       0,
       0,
       "full",
       1,
       false},
      {"carrier needs exactly 1", {{"carrier", "11"}}, "", "down", 0, 0, "full", 1, false},
      {"oversized attribute file is unreadable",
       {{"duplex", std::string(10000, 'h')}},
       "",
       "down",
       0,
       0,
       "full",
       1,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    strandel::testing::TempDir fresh;
    const SwitchEnv env{base::DeviceRoot(fresh.Path()), base::ProcessRunner(tools_.Dir())};
    fresh.MakeDir("/sys/class/net/lan1");
    for (const auto& [file, content] : tc.files) fresh.Write("/sys/class/net/lan1/" + file, content);
    if (tc.ubusDevice.empty()) {
      Tool("ubus", "", 1);
    } else {
      Tool("ubus", R"({"lan1":)" + tc.ubusDevice + R"(,"switch":{"up":true}})");
    }
    const PortCollection c = CollectSystemPorts(env);
    ASSERT_EQ(c.Ports.size(), 1u);
    const PortInfo& p = c.Ports[0];
    EXPECT_EQ(p.Link, tc.link);
    EXPECT_EQ(p.Carrier, tc.carrier);
    EXPECT_EQ(p.Speed, tc.speed);
    EXPECT_EQ(p.Duplex, tc.duplex);
    EXPECT_EQ(p.PVID, tc.pvid);
    EXPECT_EQ(p.AuthStatus, tc.auth);
  }
}

TEST_F(PortsTest, DeviceStatusThatIsNotAnObjectOfObjectsIsIgnored) {
  for (const std::string& out :
       {std::string("not json"), std::string(R"({"lan1":{"auth_status":true},"x":1})"), std::string("[]"),
        std::string(100000, '{'), std::string()}) {
    SCOPED_TRACE(out.substr(0, 40));
    EXPECT_FALSE(ParseUbusNetworkDeviceStatus(out).has_value());
  }
  Port("lan1", {{"carrier", "0"}});
  Tool("ubus", R"({"lan1":{"auth_status":true,"carrier":true},"x":1})");
  const PortCollection c = CollectSystemPorts(Env());
  ASSERT_EQ(c.Ports.size(), 1u);
  EXPECT_FALSE(c.Ports[0].AuthStatus);
  EXPECT_EQ(c.Ports[0].Link, "down");
}

TEST_F(PortsTest, WithoutUbusOnlySysfsIsUsed) {
  Port("lan1", {{"carrier", "1"}, {"speed", "100"}});
  Port("lan2");
  const PortCollection c = CollectSystemPorts(Env());  // no ubus installed
  ASSERT_EQ(c.Ports.size(), 2u);
  for (const auto& p : c.Ports) EXPECT_FALSE(p.AuthStatus);
  EXPECT_EQ(Find(c, "lan1")->Speed, 100);
  EXPECT_EQ(Find(c, "lan2")->Link, "down");
}

TEST_F(PortsTest, LinkStateMapIsKeyedByUpperCaseNameWithKernelDropNames) {
  Port("lan3", {{"carrier", "1"},
                {"speed", "1000"},
                {"statistics/rx_bytes", "11"},
                {"statistics/tx_bytes", "12"},
                {"statistics/rx_packets", "13"},
                {"statistics/tx_packets", "14"},
                {"statistics/rx_errors", "15"},
                {"statistics/tx_errors", "16"},
                {"statistics/rx_dropped", "17"},
                {"statistics/tx_dropped", "18"}});
  const PortCollection c = CollectSystemPorts(Env());
  EXPECT_EQ(
      json::Write(c.linkState),
      R"({"downstream":{"LAN3":{"carrier":1,"counters":{"rx_bytes":11,"rx_dropped":17,"rx_errors":15,)"
      R"("rx_packets":13,"tx_bytes":12,"tx_dropped":18,"tx_errors":16,"tx_packets":14},"duplex":"full",)"
      R"("pvid":1,"speed":1000}},"upstream":{}})");
  ASSERT_EQ(c.Ports.size(), 1u);
  EXPECT_EQ(json::Write(ToJSON(c.Ports[0])),
            R"({"name":"lan3","link":"up","carrier":1,"speed":1000,"duplex":"full","pvid":1,)"
            R"("port_type":"downstream","auth_status":false,"counters":{"rx_bytes":11,"tx_bytes":12,)"
            R"("rx_packets":13,"tx_packets":14,"rx_errors":15,"tx_errors":16,"rx_drops":17,"tx_drops":18}})");
}

TEST_F(PortsTest, EachUnreadableCounterFallsBackAlone) {
  Port("lan1", {{"statistics/rx_bytes", " 42\n"},
                {"statistics/tx_bytes", "99999999999999999999"},  // beyond 64 bits
                {"statistics/rx_packets", "9223372036854775807"},
                {"statistics/tx_packets", "-5"},
                {"statistics/rx_errors", "12abc"},
                {"statistics/tx_errors", ""},
                {"statistics/rx_dropped", std::string(5000, '7')}});
  const PortStats s = readSysfsPortStats(Env(), "/sys/class/net/lan1");
  EXPECT_EQ(s.RxBytes, 42);
  EXPECT_EQ(s.TxBytes, 0);
  EXPECT_EQ(s.RxPackets, INT64_C(9223372036854775807));
  EXPECT_EQ(s.TxPackets, -5);
  EXPECT_EQ(s.RxErrors, 0);
  EXPECT_EQ(s.TxErrors, 0);
  EXPECT_EQ(s.RxDrops, 0);
  EXPECT_EQ(s.TxDrops, 0);  // missing file
}

TEST_F(PortsTest, UnlistableInterfaceDirectoryGivesNothing) {
  Tool("ubus", R"({"lan1":{"carrier":true}})");
  const PortCollection c = CollectSystemPorts(Env());
  EXPECT_TRUE(c.Ports.empty());
  EXPECT_TRUE(c.linkState.is_null());
}

TEST_F(PortsTest, NoFrontPortsGivesEmptyListAndEmptyMap) {
  Port("eth0");
  const PortCollection c = CollectSystemPorts(Env());
  EXPECT_TRUE(c.Ports.empty());
  EXPECT_EQ(json::Write(c.linkState), R"({"downstream":{},"upstream":{}})");
}

// A tool that never ends is killed once the session is over, and its
// output (had it come) is not used.
TEST_F(PortsTest, HungToolEndsWithTheStopSignal) {
  File("/sys/class/net/lan1/carrier", "0\n");
  tools_.Add("ubus", "echo '{\"lan1\":{\"carrier\":true,\"auth_status\":true}}'\nexec sleep 600");
  base::OneShot stop;
  stop.Fire();
  SwitchEnv env = Env();
  env.stop = &stop;
  const PortCollection ports = CollectSystemPorts(env);
  ASSERT_EQ(ports.Ports.size(), 1u);
  EXPECT_EQ(ports.Ports[0].Link, "down");
  EXPECT_FALSE(ports.Ports[0].AuthStatus);
}

}  // namespace
}  // namespace strandel::switch_device

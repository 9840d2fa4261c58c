#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "testutil/testutil.h"

namespace strandel::config {
namespace {

using testing::TempDir;

constexpr const char* kMinimal =
    R"({"ap":{"serial_number":"SN1","mac_address":"aa:bb:cc:dd:ee:ff"},"connection":{"host":"ctl.example"}})";

TEST(LoadConfigTest, MinimalFileGetsEveryDefault) {
  TempDir dir;
  auto cfg = LoadConfig(dir.Write("c.json", kMinimal));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const Config& c = **cfg;
  EXPECT_EQ(c.AP.SerialNumber, "SN1");
  EXPECT_EQ(c.Connection.Host, "ctl.example");
  EXPECT_EQ(c.Connection.Port, 443);
  EXPECT_EQ(c.Connection.Path, "/cable");
  EXPECT_EQ(c.Monitoring.HealthStateInterval, 60);
  EXPECT_EQ(c.Monitoring.WebSocketKeepalive, 60);
  EXPECT_EQ(c.Simulation.MemoryTotal, 503091200);
  EXPECT_EQ(c.Simulation.MemoryFree, 268021760);
  EXPECT_EQ(c.Simulation.LoadAverage, (std::vector<double>{0.1, 0.15, 0.12}));
  EXPECT_EQ(c.Connection.GetURL(), "wss://ctl.example:443/cable");
  EXPECT_EQ(c.Connection.URLForHost("other"), "wss://other:443/cable");
}

TEST(LoadConfigTest, ValuesFromFileAreKeptAndKeysMatchAnyCase) {
  TempDir dir;
  auto cfg = LoadConfig(dir.Write("c.json", R"({
    "AP": {"Serial_Number": "SN2", "MAC_ADDRESS": "m", "model": "tessaly,x", "capabilities": ["wifi6", "poe"],
           "strandel_version": "2.0.0", "unknown_key": {"deep": [1, 2]}},
    "connection": {"host": "h", "port": 8443, "path": "/ws", "endpoints": ["a", "b"]},
    "monitoring": {"health_state_interval": 5, "websocket_keepalive_interval": 7, "file_monitor_enabled": true},
    "simulation": {"memory_total": 1000, "memory_free": 400, "load_average": [1, 2.5],
                   "cpu_usage_base": 12.5, "honor_admission_gate": true, "max_clients": 9},
    "radios": [{"phy": "phy0", "band": "2G", "channel": 6}, {"phy": "phy1", "band": "5G", "channel_width": 160},
               {"phy": "phy2", "band": "2g"}, null],
    "interfaces": [{"name": "wlan0", "ssid": "Guest", "mode": "ap", "radio": "phy0", "enabled": true}],
    "extra": 42
  })"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const Config& c = **cfg;
  EXPECT_EQ(c.AP.SerialNumber, "SN2");
  EXPECT_EQ(c.AP.MACAddress, "m");
  EXPECT_EQ(c.AP.Capabilities, (std::vector<std::string>{"wifi6", "poe"}));
  EXPECT_EQ(c.Connection.Port, 8443);
  EXPECT_EQ(c.Connection.GetURL(), "wss://h:8443/ws");
  EXPECT_EQ(c.Monitoring.HealthStateInterval, 5);
  EXPECT_EQ(c.Monitoring.WebSocketKeepalive, 7);
  EXPECT_TRUE(c.Monitoring.FileMonitorEnabled);
  EXPECT_EQ(c.Simulation.MemoryTotal, 1000);
  EXPECT_EQ(c.Simulation.MemoryFree, 400);
  EXPECT_EQ(c.Simulation.LoadAverage, (std::vector<double>{1, 2.5}));
  EXPECT_DOUBLE_EQ(c.Simulation.CPUUsageBase, 12.5);
  EXPECT_TRUE(c.Connection.HonorAdmissionGate) << "the old name under simulation still counts";
  EXPECT_EQ(c.Simulation.MaxClients, 9);
  ASSERT_EQ(c.Radios.size(), 4u);
  EXPECT_EQ(c.Radios[0].ChannelWidth, 20);
  EXPECT_EQ(c.Radios[0].Channel, 6);
  EXPECT_EQ(c.Radios[1].ChannelWidth, 160);
  EXPECT_EQ(c.Radios[2].ChannelWidth, 80) << "only an exact \"2G\" band is 20 MHz";
  EXPECT_EQ(c.Radios[3].ChannelWidth, 80) << "a null radio is an empty radio";
  ASSERT_EQ(c.Interfaces.size(), 1u);
  EXPECT_EQ(c.Interfaces[0].SSID, "Guest");
  EXPECT_TRUE(c.Interfaces[0].Enabled);
  EXPECT_EQ(c.CurrentStrandelVersion(), "2.0.0");
}

// honor_admission_gate and client_upgrade_reconnect live under "connection";
// files written before say "simulation", and the name under "connection"
// wins when a file has both, in either order.
TEST(LoadConfigTest, ConnectionSwitchesUnderTheirNewOrOldName) {
  struct Case {
    const char* name;
    std::string text;
    bool admissionGate;
    bool upgradeReconnect;
  } cases[] = {
      {"neither", R"({"connection":{},"simulation":{}})", false, false},
      {"old names", R"({"simulation":{"honor_admission_gate":true,"client_upgrade_reconnect":true}})", true,
       true},
      {"new names", R"({"connection":{"honor_admission_gate":true,"client_upgrade_reconnect":true}})", true,
       true},
      {"both, new false wins over old true",
       R"({"simulation":{"honor_admission_gate":true,"client_upgrade_reconnect":true},)"
       R"("connection":{"honor_admission_gate":false,"client_upgrade_reconnect":false}})",
       false, false},
      {"both, new first in the file",
       R"({"connection":{"honor_admission_gate":false,"client_upgrade_reconnect":true},)"
       R"("simulation":{"honor_admission_gate":true,"client_upgrade_reconnect":false}})",
       false, true},
      {"new name in another letter case",
       R"({"simulation":{"honor_admission_gate":true},"Connection":{"Honor_Admission_Gate":false}})", false,
       false},
      {"new name null counts as absent",
       R"({"simulation":{"client_upgrade_reconnect":true},"connection":{"client_upgrade_reconnect":null}})",
       false, true},
      {"one key each way",
       R"({"simulation":{"client_upgrade_reconnect":true},"connection":{"honor_admission_gate":true}})", true,
       true},
      {"new name in a repeated connection section",
       R"({"connection":{"honor_admission_gate":false},"simulation":{"honor_admission_gate":true},)"
       R"("CONNECTION":{"host":"h"}})",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.text);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ((*cfg)->Connection.HonorAdmissionGate, c.admissionGate);
    EXPECT_EQ((*cfg)->Connection.ClientUpgradeReconnect, c.upgradeReconnect);
  }
}

TEST(LoadConfigTest, MemoryFreeIsReplacedOnlyWhenTotalIsMissing) {
  auto cfg = ParseConfig(R"({"simulation": {"memory_free": 5}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->Simulation.MemoryTotal, 503091200);
  EXPECT_EQ((*cfg)->Simulation.MemoryFree, 268021760);
}

TEST(LoadConfigTest, NonPositiveIntervalsFallBackToDefault) {
  auto cfg =
      ParseConfig(R"({"monitoring": {"health_state_interval": -5, "websocket_keepalive_interval": 0}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->Monitoring.HealthStateInterval, 60);
  EXPECT_EQ((*cfg)->Monitoring.WebSocketKeepalive, 60);
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string prefix;  // expected start of the error text
  std::string contains;
};

class LoadConfigErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LoadConfigErrorTest, RejectsWholeFile) {
  TempDir dir;
  auto cfg = LoadConfig(dir.Write("c.json", GetParam().text));
  ASSERT_FALSE(cfg.ok());
  const std::string& msg = cfg.error().Message();
  EXPECT_EQ(msg.rfind(GetParam().prefix, 0), 0u) << msg;
  EXPECT_NE(msg.find(GetParam().contains), std::string::npos) << msg;
  ASSERT_NE(cfg.error().Cause(), nullptr) << "the underlying error stays attached";
}

std::string WithConnection(const std::string& extra) {
  return R"({"ap":{"serial_number":"S","mac_address":"M"},"connection":{"host":"h")" + extra + "}}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfigErrorTest,
    ::testing::Values(
        ErrorCase{"MissingSerial", R"({"ap":{"mac_address":"M"},"connection":{"host":"h"}})",
                  "validate config: ", "ap.serial_number is required"},
        ErrorCase{"MissingMac", R"({"ap":{"serial_number":"S"},"connection":{"host":"h"}})",
                  "validate config: ", "ap.mac_address is required"},
        ErrorCase{"MissingHost", R"({"ap":{"serial_number":"S","mac_address":"M"}})",
                  "validate config: ", "connection.host is required"},
        ErrorCase{"SerialCheckedFirst", R"({})", "validate config: ", "ap.serial_number is required"},
        ErrorCase{"PortAsText", WithConnection(R"(,"port":"443")"), "parse config: ", "connection.port"},
        ErrorCase{"PortFraction", WithConnection(R"(,"port":443.5)"), "parse config: ", "connection.port"},
        ErrorCase{"PortOutOfRange", WithConnection(R"(,"port":4294967296)"),
                  "parse config: ", "connection.port"},
        ErrorCase{"PortAbove65535", WithConnection(R"(,"port":70000)"),
                  "validate config: ", "connection.port 70000 is out of range (1-65535)"},
        ErrorCase{"PortJustAbove", WithConnection(R"(,"port":65536)"),
                  "validate config: ", "connection.port 65536 is out of range (1-65535)"},
        ErrorCase{"PortNegative", WithConnection(R"(,"port":-1)"),
                  "validate config: ", "connection.port -1 is out of range (1-65535)"},
        ErrorCase{"EndpointsNotList", WithConnection(R"(,"endpoints":"a")"), "parse config: ", "endpoints"},
        ErrorCase{"EndpointNumber", WithConnection(R"(,"endpoints":["a",1])"), "parse config: ", "endpoints"},
        ErrorCase{"SectionNotObject", R"({"ap":"x"})", "parse config: ", "ap"},
        ErrorCase{"RadioNotObject", R"({"radios":[1]})", "parse config: ", "radios"},
        ErrorCase{"RadiosNotList", R"({"radios":{}})", "parse config: ", "radios"},
        ErrorCase{"BoolAsNumber", R"({"simulation":{"honor_admission_gate":1}})",
                  "parse config: ", "honor_admission_gate"},
        ErrorCase{"MovedBoolAsText", WithConnection(R"(,"client_upgrade_reconnect":"yes")"),
                  "parse config: ", "connection.client_upgrade_reconnect"},
        ErrorCase{"OldNameWrongEvenWithNewName",
                  R"({"connection":{"honor_admission_gate":true},"simulation":{"honor_admission_gate":"x"}})",
                  "parse config: ", "simulation.honor_admission_gate"},
        ErrorCase{"LoadAverageText", R"({"simulation":{"load_average":["1"]}})",
                  "parse config: ", "load_average"},
        ErrorCase{"MemoryBeyond32Bits", R"({"simulation":{"memory_total":5000000000}})",
                  "parse config: ", "memory_total"},
        ErrorCase{"WrongTypeInLaterDuplicate", WithConnection(R"(,"port":1,"PORT":"x")"),
                  "parse config: ", "port"},
        ErrorCase{"TopLevelArray", "[]", "parse config: ", "array"},
        ErrorCase{"BadJSON", "{\"ap\":", "parse config: ", ""},
        ErrorCase{"Empty", "", "parse config: ", "unexpected end of JSON input"},
        ErrorCase{"TrailingGarbage", std::string(kMinimal) + "x", "parse config: ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadConfigTest, MissingFileIsAReadError) {
  TempDir dir;
  auto cfg = LoadConfig(dir.Join("absent.json"));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message().rfind("read config file: ", 0), 0u) << cfg.error().Message();
  EXPECT_NE(cfg.error().Message().find("absent.json"), std::string::npos);
}

TEST(LoadConfigTest, LaterDuplicateKeyWinsAndSectionsMerge) {
  auto cfg = ParseConfig(R"({"ap":{"serial_number":"a"},"AP":{"model":"m","Serial_number":"b"}})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ((*cfg)->AP.SerialNumber, "b");
  EXPECT_EQ((*cfg)->AP.Model, "m");
}

TEST(LoadConfigTest, NullLeavesZeroValues) {
  auto cfg = ParseConfig(R"({"ap":null,"connection":{"host":null,"port":null},"radios":null})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ((*cfg)->Connection.Host, "");
  EXPECT_EQ((*cfg)->Connection.Port, 0);
  EXPECT_TRUE((*cfg)->Radios.empty());
}

TEST(ValidateTest, PortsAtTheEdgesOfTheRangeAreKept) {
  for (const int32_t port : {1, 65535}) {
    TempDir dir;
    auto cfg = LoadConfig(dir.Write("c.json", WithConnection(R"(,"port":)" + std::to_string(port))));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ((*cfg)->Connection.Port, port);
    EXPECT_EQ((*cfg)->Connection.GetURL(), "wss://h:" + std::to_string(port) + "/cable");
  }
}

TEST(ValidateTest, FillsPortAndPathOnlyWhenEmpty) {
  Config c;
  c.AP.SerialNumber = "s";
  c.AP.MACAddress = "m";
  c.Connection.Host = "h";
  c.Connection.Port = 8080;
  ASSERT_TRUE(c.Validate().ok());
  EXPECT_EQ(c.Connection.Port, 8080);
  EXPECT_EQ(c.Connection.Path, "/cable");
}

TEST(ConnectionConfigTest, CertDirIsTheFolderOfTheCertFile) {
  const struct {
    const char* certFile;
    const char* want;
  } cases[] = {
      {"/etc/strandel/certs/cert.pem", "/etc/strandel/certs"},
      {"certs/nested/cert.pem", "certs/nested"},
      {"/cert.pem", "/"},
      {"cert.pem", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ConnectionConfig conn;
    conn.CertFile = c.certFile;
    EXPECT_EQ(conn.CertDir(), c.want) << c.certFile;
  }
}

TEST(GenerateWAPIPTest, FirstDigestByteOfTheMacTextAsGiven) {
  const struct {
    const char* mac;
    const char* want;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", "10.0.21.193"},
      {"AA:BB:CC:DD:EE:FF", "10.0.21.38"},  // no case folding
      {"", "10.0.21.227"},
  };
  for (const auto& c : cases) EXPECT_EQ(GenerateWAPIP(c.mac), c.want) << c.mac;
}

TEST(RuntimeStateTest, PstoreMarkIfNew) {
  Config c;
  EXPECT_TRUE(c.PstoreMarkIfNew("k1"));
  EXPECT_FALSE(c.PstoreMarkIfNew("k1"));
  EXPECT_TRUE(c.PstoreMarkIfNew("k2"));
}

TEST(RuntimeStateTest, StrandelVersionPrecedence) {
  Config c;
  EXPECT_EQ(c.CurrentStrandelVersion(), "1.0.0");
  c.AP.StrandelVersion = "1.2.0";
  EXPECT_EQ(c.CurrentStrandelVersion(), "1.2.0");
  c.SetStrandelVersion("1.3.0");
  EXPECT_EQ(c.CurrentStrandelVersion(), "1.3.0");
}

TEST(RuntimeStateTest, ClearRebalanceTargetNeedsExactMatch) {
  Config c;
  c.SetRebalanceTarget("Node-A");
  c.ClearRebalanceTargetIfMatches("node-a");
  EXPECT_EQ(c.runtime->RebalanceTarget(), "Node-A");
  c.ClearRebalanceTargetIfMatches("Node-A");
  EXPECT_EQ(c.runtime->RebalanceTarget(), "");
}

TEST(RuntimeStateTest, CopiesOfConfigShareOneState) {
  Config a;
  Config b = a;
  b.SetRebalanceTarget("x");
  EXPECT_EQ(a.runtime->RebalanceTarget(), "x");
  Config fresh;
  EXPECT_EQ(fresh.runtime->RebalanceTarget(), "");
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CandidateHostsTest, HostOnlyAndEmptyHost) {
  Config c;
  EXPECT_EQ(c.CandidateHosts(), (std::vector<std::string>{""}));
  c.Connection.Host = "ctl";
  EXPECT_EQ(c.CandidateHosts(), (std::vector<std::string>{"ctl"}));
  c.SetRebalanceTarget("other");
  EXPECT_EQ(c.CandidateHosts(), (std::vector<std::string>{"other", "ctl"}));
}

TEST(CandidateHostsTest, EndpointsAreShuffledUniformly) {
  Config c;
  c.Connection.Host = "ignored";
  c.Connection.Endpoints = {"a", "b", "c"};
  std::map<std::vector<std::string>, int> seen;
  const int kRuns = 6000;
  for (int i = 0; i < kRuns; ++i) {
    auto hosts = c.CandidateHosts();
    ASSERT_EQ(Sorted(hosts), (std::vector<std::string>{"a", "b", "c"}));
    ++seen[hosts];
  }
  ASSERT_EQ(seen.size(), 6u) << "every permutation appears";
  for (const auto& [order, n] : seen) {
    // Expected 1000 each; 700 is far outside random variation.
    EXPECT_GT(n, 700);
    EXPECT_LT(n, 1300);
  }
  EXPECT_EQ(c.Connection.Endpoints, (std::vector<std::string>{"a", "b", "c"}))
      << "the configuration is not reordered";
}

TEST(CandidateHostsTest, AnnouncedHostsWithTarget) {
  Config c;
  c.Connection.Host = "ctl";
  c.Connection.Endpoints = {"e1"};
  c.SetDiscoveredEndpoints({"l1", "l2"}, {"f1", "f2"});
  c.SetRebalanceTarget("f2");
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 200; ++i) {
    auto hosts = c.CandidateHosts();
    ASSERT_EQ(hosts.size(), 4u);
    EXPECT_EQ(hosts[0], "f2");
    EXPECT_EQ(Sorted({hosts[1], hosts[2]}), (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ(hosts[3], "f1");
    orders.insert(hosts);
  }
  EXPECT_EQ(orders.size(), 2u) << "load-balancing hosts are shuffled";
}

TEST(CandidateHostsTest, FailoverOnlyKeepsOrderAndDuplicatesOfOthersRemain) {
  Config c;
  c.SetDiscoveredEndpoints({}, {"f1", "t", "f1", "t"});
  EXPECT_EQ(c.CandidateHosts(), (std::vector<std::string>{"f1", "t", "f1", "t"}));
  c.SetRebalanceTarget("t");
  EXPECT_EQ(c.CandidateHosts(), (std::vector<std::string>{"t", "f1", "f1"}));
}

TEST(CandidateHostsTest, InputListsAreCopied) {
  Config c;
  std::vector<std::string> lb{"a"};
  c.SetDiscoveredEndpoints(lb, {});
  lb[0] = "changed";
  EXPECT_EQ(c.CandidateHosts(), (std::vector<std::string>{"a"}));
  c.SetDiscoveredEndpoints({}, {});
  c.Connection.Host = "h";
  EXPECT_EQ(c.CandidateHosts(), (std::vector<std::string>{"h"})) << "empty announcement falls back";
}

TEST(RuntimeStateTest, ConcurrentUseIsSerialised) {
  Config c;
  c.Connection.Endpoints = {"a", "b"};
  std::vector<std::thread> threads;
  std::atomic<int> fresh{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        c.SetDiscoveredEndpoints({"l" + std::to_string(i)}, {"f"});
        c.SetRebalanceTarget(i % 2 ? "f" : "");
        auto hosts = c.CandidateHosts();
        EXPECT_FALSE(hosts.empty());
        if (c.PstoreMarkIfNew(std::to_string(i))) ++fresh;
        (void)t;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fresh.load(), 500) << "each key is new exactly once across threads";
}

}  // namespace
}  // namespace strandel::config

#include "switch_device/clients.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/json.h"
#include "switch_device/switch_fixture.h"

namespace strandel::switch_device {
namespace {

class ClientsTest : public switchtest::SwitchFixture {};

TEST(MulticastMACTest, LowestBitOfFirstOctet) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ff:ff:ff:ff:ff:ff", true},
      {"01:00:5e:00:00:01", true},
      {"33:33:00:00:00:01", true},
      {"00:11:22:33:44:55", false},
      {"02:02:20:00:00:01", false},
      {"0F:00:00:00:00:00", true},
      {"001:00", true},   // leading zeros still fit 8 bits
      {"100:00", false},  // does not fit 8 bits
      {"zz:00", false},
      {":00", false},
      {"", false},
      {"0x1:00", false},
      {"03", true}};
  for (const auto& [mac, want] : cases) EXPECT_EQ(isMulticastMAC(mac), want) << mac;
}

TEST(BridgeFDBParseTest, KeepsUnicastEntriesOnFrontPorts) {
  struct Case {
    const char* line;
    bool kept;
    std::string mac, port;
    int64_t vlan;
  };
  const std::vector<Case> cases = {
      {"00:11:22:33:44:55 dev lan2 vlan 10 master switch", true, "00:11:22:33:44:55", "lan2", 10},
      {"00:AA:22:33:44:55 dev lan1 master switch", true, "00:aa:22:33:44:55", "lan1", 1},
      {"00:11:22:33:44:56 dev lan3 vlan abc master switch", true, "00:11:22:33:44:56", "lan3", 1},
      {"00:11:22:33:44:57 dev lan3 vlan 5 vlan x", true, "00:11:22:33:44:57", "lan3", 5},
      {"00:11:22:33:44:58 dev lan1 dev lan4 vlan 2 vlan 3", true, "00:11:22:33:44:58", "lan4", 3},
      {"00:11:22:33:44:59 dev lan5 vlan 99999999999999999999", true, "00:11:22:33:44:59", "lan5", 1},
      {"\t00:11:22:33:44:5a   dev   lan6\r", true, "00:11:22:33:44:5a", "lan6", 1},
      {"33:33:00:00:00:01 dev lan1 self permanent", false, "", "", 0},
      {"ff:ff:ff:ff:ff:ff dev lan1 self permanent", false, "", "", 0},
      {"00:11:22:33:44:55 dev eth0 master switch", false, "", "", 0},
      {"00:11:22:33:44:55 dev switch self permanent", false, "", "", 0},
      {"00:11:22:33:44:55 dev la vlan 1", false, "", "", 0},
      {"00:11:22:33:44:55 vlan 1 master", false, "", "", 0},
      {"00:11:22:33:44:55 dev", false, "", "", 0},
      {"00-11-22-33-44-55 dev lan1 master", false, "", "", 0},
      {"00:11:22:33:44:5 dev lan1 master", false, "", "", 0},
      {"dev lan1 master switch", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    const auto entries = ParseBridgeFDB(tc.line);
    ASSERT_EQ(entries.size(), tc.kept ? 1u : 0u);
    if (!tc.kept) continue;
    EXPECT_EQ(entries[0].MAC, tc.mac);
    EXPECT_EQ(entries[0].Port, tc.port);
    EXPECT_EQ(entries[0].VLAN, tc.vlan);
  }
}

TEST(ARPParseTest, SkipsHeaderIncompleteAndShortLines) {
  const auto arp = ParseARPTable(
      "IP address HW type Flags HW address Mask Device\n"
      "192.168.1.20 0x1 0x2 00:11:22:33:44:AA * switch.1\n"
      "192.168.1.21 0x1 0x0 00:00:00:00:00:00 * switch.1\n"
      "192.168.1.22 0x1\n"
      "192.168.1.23 0x1 0x2 00:11:22:33:44 * switch.1\n"
      "192.168.1.24 0x1 0x2 00:11:22:33:44:aa * switch.1\n");
  ASSERT_EQ(arp.size(), 1u);
  EXPECT_EQ(arp.at("00:11:22:33:44:aa"), "192.168.1.24");                              // later line wins
  EXPECT_TRUE(ParseARPTable("192.168.1.20 0x1 0x2 00:11:22:33:44:55 * x\n").empty());  // only a header
}

TEST(LockwickParseTest, CollectsLowerCaseMACs) {
  EXPECT_EQ(
      ParseLockwickSessions(R"({"sessions":[{"mac":"AA:BB:CC:00:11:22"},{"mac":""},{"mac":5},"x",{}]})"),
      (std::set<std::string>{"aa:bb:cc:00:11:22"}));
  EXPECT_EQ(ParseLockwickSessions(R"({"Sessions":[{"MAC":"aa:bb:cc:00:11:23"}]})"),
            (std::set<std::string>{"aa:bb:cc:00:11:23"}));
  for (const char* bad : {"", "null", "[]", R"({"sessions":{}})", "{\"sessions\":[", "garbage"}) {
    EXPECT_TRUE(ParseLockwickSessions(bad).empty()) << bad;
  }
}

TEST(JoinClientsTest, AuthorisationIpAndFirstPortRules) {
  const std::vector<fdbEntry> fdb = {
      {"00:11:22:33:44:55", "lan2", 10},
      {"00:11:22:33:44:66", "lan3", 1},
      {"00:11:22:33:44:77", "lan4", 20},
      {"00:11:22:33:44:55", "lan5", 30},  // learnt again on another port
      {"", "lan6", 1},
  };
  const std::map<std::string, std::string> arp = {{"00:11:22:33:44:55", "192.168.1.20"},
                                                  {"00:11:22:33:44:66", "192.168.1.30"},
                                                  {"00:11:22:33:44:99", "10.0.0.9"}};
  const std::set<std::string> authorized = {"00:11:22:33:44:66", "00:11:22:33:44:77", "00:11:22:33:44:99"};
  const auto clients = JoinClients(fdb, arp, authorized);
  EXPECT_EQ(
      json::Write(ClientsToJSON(clients)),
      R"([{"mac":"00:11:22:33:44:55","port":"lan2","vlan":10,"ip":"192.168.1.20",)"
      R"("auth_state":"authenticated","auth_status":true},)"
      R"({"mac":"00:11:22:33:44:66","port":"lan3","vlan":1,"ip":"192.168.1.30",)"
      R"("auth_state":"authorized","auth_status":true},)"
      R"({"mac":"00:11:22:33:44:77","port":"lan4","vlan":20,"auth_state":"authorized","auth_status":true},)"
      R"({"mac":"00:11:22:33:44:99","port":"lan1","vlan":1,"ip":"10.0.0.9",)"
      R"("auth_state":"authenticated","auth_status":true}])");

  const auto none = JoinClients({{"00:11:22:33:44:55", "lan2", 10}}, {}, {});
  EXPECT_EQ(
      json::Write(ClientsToJSON(none)),
      R"([{"mac":"00:11:22:33:44:55","port":"lan2","vlan":10,"auth_state":"none","auth_status":false}])");
}

TEST_F(ClientsTest, CapturedBridgeAndArpTablesGiveFrontPortClients) {
  ToolByArgs("bridge", {{"fdb show", Sample("bridge-fdb-show.kernel.txt")}});
  ToolByArgs("ubus", {{"call lockwick sessions", R"({"sessions":[{"mac":"02:02:30:00:00:04"}]})"}});
  File("/proc/net/arp", Sample("proc-net-arp.txt"));

  const auto clients = CollectSystemClients(Env());
  ASSERT_EQ(clients.size(), 16u);
  for (const auto& c : clients) {
    EXPECT_EQ(c.Port.substr(0, 3), "lan") << c.MAC;
    EXPECT_FALSE(isMulticastMAC(c.MAC)) << c.MAC;
  }
  auto find = [&](const std::string& mac) -> const ClientEntry& {
    for (const auto& c : clients) {
      if (c.MAC == mac) return c;
    }
    ADD_FAILURE() << "missing " << mac;
    return clients.front();
  };
  EXPECT_EQ(json::Write(ToJSON(find("02:02:20:00:00:17"))),
            R"({"mac":"02:02:20:00:00:17","port":"lan3","vlan":1,"ip":"192.168.20.30",)"
            R"("auth_state":"authenticated","auth_status":true})");
  EXPECT_EQ(find("02:02:20:00:00:01").IP, "192.168.1.254");
  EXPECT_EQ(find("02:02:30:00:00:04").AuthState, "authorized");
  EXPECT_EQ(find("02:02:10:00:01:05").AuthState, "none");
  EXPECT_EQ(clients.front().MAC, "02:02:20:00:00:01");  // forwarding-database order
}

TEST_F(ClientsTest, MissingSourcesGiveWhatTheOthersHave) {
  // No bridge, no ubus: ARP-only clients.
  File("/proc/net/arp", Sample("proc-net-arp.txt"));
  auto clients = CollectSystemClients(Env());
  ASSERT_EQ(clients.size(), 4u);
  for (const auto& c : clients) {
    EXPECT_EQ(c.Port, "lan1");
    EXPECT_EQ(c.VLAN, 1);
    EXPECT_EQ(c.AuthState, "authenticated");
  }
  // Nothing at all.
  strandel::testing::TempDir empty;
  EXPECT_TRUE(
      CollectSystemClients(SwitchEnv{base::DeviceRoot(empty.Path()), base::ProcessRunner(tools_.Dir())})
          .empty());
}

TEST_F(ClientsTest, GarbageFromEverySourceIsSurvived) {
  std::string noise(300000, 'x');
  noise += "\n\x01\xff\xfe 00:11:22:33:44:55\n";
  noise += std::string(20000, ' ') + "00:11:22:33:44:55 dev lan1 vlan 18446744073709551616\n";
  Tool("bridge", noise);
  Tool("ubus", "{\"sessions\":[{\"mac\":" + std::string(2000, '[') + "}");
  File("/proc/net/arp",
       "header\n" + std::string(100000, '1') + " a b c\n10.0.0.1 0x1 0x2 00:11:22:33:44:66 * x\n");
  const auto clients = CollectSystemClients(Env());
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].MAC, "00:11:22:33:44:55");
  EXPECT_EQ(clients[0].VLAN, 1);
  EXPECT_EQ(clients[0].AuthState, "none");
  EXPECT_EQ(clients[1].MAC, "00:11:22:33:44:66");
  EXPECT_EQ(clients[1].IP, "10.0.0.1");
}

TEST_F(ClientsTest, FailingBridgeToolGivesNoForwardingEntries) {
  Tool("bridge", "00:11:22:33:44:55 dev lan1 master switch\n", 1);
  EXPECT_TRUE(readBridgeFDB(Env()).empty());
}

TEST(SwitchIOTest, DecimalNumbersAreStrictAndRangeChecked) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"0", 0},
      {"+17", 17},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(switchio::ParseDecimal(text), want) << text;
}

TEST_F(ClientsTest, ArpTableBeyondTheCapLosesOnlyItsCutLine) {
  // The cap falls inside the last line, right after its MAC: read as it is,
  // the cut line would look like a whole entry.
  const std::string line = "10.0.0.1 0x1 0x2 00:11:22:33:44:55 * switch.1\n";
  const std::string last = "10.0.0.2 0x1 0x2 00:11:22:33:44:66 * switch.1\n";
  const size_t keep = std::string("10.0.0.2 0x1 0x2 00:11:22:33:44:66 *").size();
  const size_t body = (switchio::kTableFileCap - keep - 100) / line.size();
  std::string header = "IP address HW type Flags HW address Mask Device";
  header.append(switchio::kTableFileCap - keep - body * line.size() - header.size() - 1, ' ');
  header += "\n";
  std::string table = header;
  for (size_t i = 0; i < body; ++i) table += line;
  ASSERT_EQ(table.size() + keep, switchio::kTableFileCap);
  table += last;
  File("/proc/net/arp", table);
  const auto arp = readARPTable(Env());
  EXPECT_EQ(arp.size(), 1u);
  EXPECT_EQ(arp.at("00:11:22:33:44:55"), "10.0.0.1");
  EXPECT_EQ(arp.count("00:11:22:33:44:66"), 0u);
}

}  // namespace
}  // namespace strandel::switch_device

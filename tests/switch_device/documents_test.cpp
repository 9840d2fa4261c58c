#include "switch_device/documents.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "switch_device/switch_fixture.h"

namespace strandel::switch_device {
namespace {

class SwitchDocsTest : public switchtest::SwitchFixture {
 protected:
  config::Config cfg_;

  std::string Output(const json::Value& item) { return json::Write(item.as_object().at("output")); }
};

struct SystemInfoCase {
  const char* what;
  std::string model;         // configured
  std::string manufacturer;  // configured
  std::string boardJSON;     // empty: no file
  std::string sysinfoModel;  // empty: no file
  std::string hwsku;
  std::string platform;
};

TEST_F(SwitchDocsTest, SystemInfoFallsBackFromConfigToBoardFilesToDefaults) {
  const std::vector<SystemInfoCase> cases = {
      {"configured values win", "acme,sw8", "Acme", R"({"model":{"name":"Other"}})", "x", "acme,sw8", "Acme"},
      {"board name", "", "", R"({"model":{"id":"a,b","name":"Board Name"}})", "x", "Board Name", "Tessaly"},
      {"board id when name empty", "", "", R"({"model":{"id":"cybertan,kvt540c-2qqx","name":""}})", "x",
       "cybertan,kvt540c-2qqx", "Tessaly"},
      {"sysinfo model when board has none", "", "", R"({"network":{}})", "sysinfo-model\n", "sysinfo-model",
       "Tessaly"},
      {"undecodable board", "", "", "{not json", "sysinfo-model", "sysinfo-model", "Tessaly"},
      {"board model of wrong type", "", "", R"({"model":{"id":7,"name":["x"]}})", "", "tessaly,kvt540c-2qqx",
       "Tessaly"},
      {"nothing at all", "", "", "", "", "tessaly,kvt540c-2qqx", "Tessaly"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    strandel::testing::TempDir fresh;
    if (!tc.boardJSON.empty()) fresh.Write("/etc/board.json", tc.boardJSON);
    if (!tc.sysinfoModel.empty()) fresh.Write("/tmp/sysinfo/model", tc.sysinfoModel);
    config::Config c;
    c.AP.Model = tc.model;
    c.AP.Manufacturer = tc.manufacturer;
    const json::Value item =
        GetSwitchSystemInfo(c, SwitchEnv{base::DeviceRoot(fresh.Path()), base::ProcessRunner(tools_.Dir())});
    json::Object want;
    want["command"] = "switch_system_info";
    want["exit_code"] = 0;
    json::Object out;
    out["hwsku"] = tc.hwsku;
    out["platform"] = tc.platform;
    want["output"] = out;
    want["shell"] = "sh";
    EXPECT_EQ(json::Write(item), json::Write(want));
  }
}

struct VersionCase {
  const char* what;
  std::string firmware;  // configured
  std::string buildref;
  std::string release;
  std::string openwrtVersion;
  std::string want;
};

TEST_F(SwitchDocsTest, VersionSyncFallsBackThroughReleaseFiles) {
  const std::vector<VersionCase> cases = {
      {"configured firmware", "1.4.2", "r1", "", "", "1.4.2"},
      {"unknown firmware reads buildref", "OpenWrt-Unknown", "r23809-abc\n", "", "", "r23809-abc"},
      {"buildref unknown reads release, first deciding line wins", "OpenWrt-Unknown", "unknown",
       "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.3'\nDISTRIB_DESCRIPTION='OpenWrt 23.05.3 r23809'\n", "",
       "23.05.3"},
      {"description first", "", "",
       "DISTRIB_DESCRIPTION=\"OpenWrt 23.05.3 r23809\"\nDISTRIB_RELEASE='23.05.3'\n", "",
       "OpenWrt 23.05.3 r23809"},
      {"release without version lines reads openwrt_version", "", "", "DISTRIB_ID='OpenWrt'\n", "v23.05.3\n",
       "v23.05.3"},
      {"nothing gives the agent version", "", "", "", "", "7.7.7"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    strandel::testing::TempDir fresh;
    if (!tc.buildref.empty()) fresh.Write("/etc/buildref", tc.buildref);
    if (!tc.release.empty()) fresh.Write("/etc/openwrt_release", tc.release);
    if (!tc.openwrtVersion.empty()) fresh.Write("/etc/openwrt_version", tc.openwrtVersion);
    config::Config c;
    c.AP.FirmwareVersion = tc.firmware;
    c.SetStrandelVersion("7.7.7");
    const json::Value item =
        GetSwitchVersionSync(c, SwitchEnv{base::DeviceRoot(fresh.Path()), base::ProcessRunner(tools_.Dir())});
    EXPECT_EQ(json::Write(item),
              R"({"command":"switch_version_sync","exit_code":0,"output":{"agent_version":")" + tc.want +
                  R"("},"shell":"sh"})");
  }
}

TEST(OpenWrtReleaseTest, QuotesAreStrippedAndEmptyValueDecides) {
  EXPECT_EQ(ParseOpenWrtRelease("DISTRIB_RELEASE=\"'21.02'\""), "21.02");
  EXPECT_EQ(ParseOpenWrtRelease("DISTRIB_RELEASE=''\nDISTRIB_DESCRIPTION='x'"), "");
  EXPECT_EQ(ParseOpenWrtRelease(" DISTRIB_RELEASE='1'"), std::nullopt);
  EXPECT_EQ(ParseOpenWrtRelease(""), std::nullopt);
}

TEST(PortNameOrderTest, TrailingNumberThenBytes) {
  const std::vector<std::pair<std::string, int64_t>> ints = {{"lan12", 12},
                                                             {"port3a", 3},
                                                             {"lan", 0},
                                                             {"", 0},
                                                             {"lan0", 0},
                                                             {"1lan", 1},
                                                             {"lan007", 7},
                                                             {"a1b22c", 22},
                                                             {"lan99999999999999999999999", 0},
                                                             {"lan9223372036854775807", INT64_MAX}};
  for (const auto& [name, want] : ints) EXPECT_EQ(extractTrailingInt(name), want) << name;

  std::vector<std::string> names = {"lan10", "lan2", "port1", "lan1", "lan9", "port2", "lan", "lan3x"};
  std::sort(names.begin(), names.end(), sortPortNames);
  EXPECT_EQ(names,
            (std::vector<std::string>{"lan", "lan1", "port1", "lan2", "port2", "lan3x", "lan9", "lan10"}));
}

TEST_F(SwitchDocsTest, PortNamesComeFromAllFourSourcesFilteredAndSorted) {
  ToolByArgs("uci", {{"get network.v1.ports", "lan1:u* lan2:t\n"}});
  ToolByArgs("ubus", {{"call network.device status",
                       R"({"switch":{"bridge-members":["port2","eth0",7]},"br-lan":{},"lo":{},"lan2":{}})"}});
  File("/etc/board.json", R"({"network":{"lan":{"ports":["lan10","lan9"," lan1 "]}}})");
  Dir("/sys/class/net/lo");
  Dir("/sys/class/net/switch");
  Dir("/sys/class/net/porta");
  EXPECT_EQ(getLANPortNames(Env()),
            (std::vector<std::string>{"porta", "lan1", "lan2", "port2", "lan9", "lan10"}));
}

TEST_F(SwitchDocsTest, PortNamesThatWouldLeaveTheInterfaceDirectoryAreDropped) {
  ToolByArgs("uci", {{"get network.v1.ports", "lan/../../etc lan1\n"}});
  EXPECT_EQ(getLANPortNames(Env()), (std::vector<std::string>{"lan1"}));
}

TEST_F(SwitchDocsTest, LLDPNeighboursFromTheCapturedSample) {
  const auto n = ParseLLDPNeighbors(Sample("lldpcli-json0-show-neighbors-details.json"));
  ASSERT_EQ(n.size(), 1u);
  const LLDPNeighbor& lan2 = n.at("lan2");
  EXPECT_EQ(lan2.ChassisID, "02:02:20:00:00:02");
  EXPECT_EQ(lan2.ChassisIDSubtype, "mac");
  EXPECT_EQ(lan2.SysName, "host-lan2");
  EXPECT_EQ(lan2.SysDesc, "rig host behind lan2");
  EXPECT_EQ(lan2.ManAddr, "192.168.10.20");
  EXPECT_EQ(lan2.PortID, "eth0");
  EXPECT_EQ(lan2.PortIDSubtype, "ifname");
  EXPECT_EQ(lan2.PortDesc, "eth0");
}

TEST(LLDPParseTest, OddShapesCostOnlyTheAffectedFields) {
  // Later interfaces of a name replace earlier ones; nameless ones are skipped;
  // a member of the wrong shape leaves its fields empty.
  const auto n = ParseLLDPNeighbors(R"({"lldp":[
      {"interface":[{"name":"lan1","chassis":[{"name":[{"value":"first"}]}]}]},
      {"interface":[{"name":"lan1","chassis":[{"name":[{"value":"second"}],"id":{"value":"x"}}],
                     "port":[{"id":[{"value":5,"type":"mac"}],"descr":[]}]},
                    {"name":"","chassis":[{"name":[{"value":"nameless"}]}]},
                    {"name":"lan3","chassis":"odd"},
                    7]},
      "junk"]})");
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n.at("lan1").SysName, "second");
  EXPECT_EQ(n.at("lan1").ChassisID, "");
  EXPECT_EQ(n.at("lan1").PortID, "");
  EXPECT_EQ(n.at("lan1").PortIDSubtype, "mac");
  EXPECT_EQ(n.at("lan3").SysName, "");
  for (const std::string& bad :
       {std::string(""), std::string("garbage"), std::string(R"({"lldp":{}})"),
        std::string(R"({"lldp":[{"interface":{"name":"lan1"}}]})"), std::string(5000, '[')}) {
    EXPECT_TRUE(ParseLLDPNeighbors(bad).empty()) << bad.substr(0, 30);
  }
}

TEST(UbusDeviceStatusParseTest, WrongTypesAndHugeNumbersFallBackPerField) {
  const auto st = ParseUbusDeviceStatus(R"({
      "lan1":{"up":"yes","carrier":true,"speed":1000,
              "statistics":{"rx_bytes":1e30,"tx_bytes":5,"rx_errors":18446744073709551615,"tx_errors":-3}},
      "lan2":{"UP":true,"Speed":"10H","statistics":"none"},
      "lan3":"not a device"})");
  ASSERT_EQ(st.size(), 2u);
  const UbusDeviceStatus& lan1 = st.at("lan1");
  EXPECT_FALSE(lan1.Up);
  EXPECT_TRUE(lan1.Carrier);
  EXPECT_EQ(lan1.Speed, "");
  EXPECT_EQ(lan1.Statistics.RxBytes, 0);
  EXPECT_EQ(lan1.Statistics.TxBytes, 5);
  EXPECT_EQ(lan1.Statistics.RxErrors, 0);
  EXPECT_EQ(lan1.Statistics.TxErrors, -3);
  EXPECT_TRUE(st.at("lan2").Up);  // record members match in any letter case
  EXPECT_EQ(st.at("lan2").Speed, "10H");
  EXPECT_TRUE(ParseUbusDeviceStatus("[1,2]").empty());
  EXPECT_TRUE(ParseUbusDeviceStatus("").empty());
}

TEST_F(SwitchDocsTest, PortsSnapshotJoinsStatusSysfsAndNeighbours) {
  File("/etc/board.json", R"({"network":{"lan":{"ports":["lan2","lan1"]}}})");
  File("/sys/class/net/lan1/ifindex", "5\n");
  ToolByArgs("ubus", {{"call network.device status",
                       R"({"lan1":{"up":true,"carrier":true,"speed":"100H",)"
                       R"("statistics":{"rx_bytes":10,"tx_bytes":20,"rx_errors":1,"tx_errors":2}},)"
                       R"("switch":{"up":true,"bridge-members":["lan1"]}})"}});
  ToolByArgs("lldpcli",
             {{"-f json0 show neighbors details", Sample("lldpcli-json0-show-neighbors-details.json")}});

  EXPECT_EQ(
      json::Write(GetSwitchPortsSnapshot(Env())),
      R"({"command":"switch_ports_snapshot","exit_code":0,"output":{"ports":[)"
      R"({"admin_status":"up","if_index":"5","link_speed":100,"name":"lan1","oper_status":"up",)"
      R"("port":"lan1","rx_bytes":10,"rx_errors":1,"speed_duplex":"100H","tx_bytes":20,"tx_errors":2},)"
      R"({"admin_status":"down","if_index":"","link_speed":0,"lldp_neighbor":{"chassis_id":"02:02:20:00:00:02",)"
      R"("chassis_id_subtype":"mac","man_addr":"192.168.10.20","port_desc":"eth0","port_id":"eth0",)"
      R"("port_id_subtype":"ifname","sys_desc":"rig host behind lan2","sys_name":"host-lan2"},"name":"lan2",)"
      R"("oper_status":"down","port":"lan2","rx_bytes":0,"rx_errors":0,"speed_duplex":"0F","tx_bytes":0,)"
      R"("tx_errors":0}]},"shell":"python3"})");
}

TEST_F(SwitchDocsTest, PortWithoutStatusIsUpWhenItsInterfaceExists) {
  File("/sys/class/net/lan3/ifindex", "9");
  Tool("ubus", "garbage");
  Tool("lldpcli", "", 1);
  const auto entries = collectSwitchPortEntries(Env());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "lan3");
  EXPECT_EQ(entries[0].IfIndex, "9");
  EXPECT_EQ(entries[0].AdminStatus, "up");
  EXPECT_EQ(entries[0].OperStatus, "down");
  EXPECT_EQ(entries[0].Speed, "-1");
  EXPECT_FALSE(entries[0].LLDPNeighbor.has_value());
}

TEST_F(SwitchDocsTest, WithoutAnyPortNameTheSimulatedPortsAreReported) {
  Dir("/sys/class/net/eth0");
  const json::Value item = GetSwitchPortsSnapshot(Env());
  const json::Array& ports = item.as_object().at("output").at("ports").as_array();
  ASSERT_EQ(ports.size(), 8u);
  for (size_t i = 0; i < ports.size(); ++i) {
    const json::Object& p = ports[i].as_object();
    EXPECT_EQ(p.at("name").as_string(), "lan" + std::to_string(i + 1));
    EXPECT_EQ(p.at("if_index").as_string(), std::to_string(i + 3));
    EXPECT_EQ(p.at("admin_status").as_string(), "up");
    EXPECT_EQ(p.at("oper_status").as_string(), i == 0 ? "up" : "down");
    EXPECT_EQ(p.at("link_speed").as_int64(), i == 0 ? 1000 : 0);
    EXPECT_EQ(p.at("speed_duplex").as_string(), i == 0 ? "1000F" : "0F");
    EXPECT_FALSE(p.contains("lldp_neighbor"));
  }
}

TEST_F(SwitchDocsTest, SpeedWithoutDigitsKeepsItsText) {
  SwitchPortEntry e;
  e.Name = "lan1";
  e.Speed = "";
  e.SpeedDuplex = "F";
  SwitchPortEntry neg = e;
  neg.Speed = "-1";
  neg.SpeedDuplex = "";
  const json::Value ports = SwitchPortsJSON({e, neg});
  EXPECT_EQ(ports.as_array()[0].at("link_speed").as_int64(), 0);
  EXPECT_EQ(ports.as_array()[0].at("speed_duplex").as_string(), "F");
  EXPECT_EQ(ports.as_array()[1].at("speed_duplex").as_string(), "0F");
}

TEST_F(SwitchDocsTest, SwitchDocumentsOpenTheBatch) {
  auto docs = SwitchImmediateDocuments(cfg_, Env());
  ASSERT_EQ(docs.size(), 3u);
  for (const auto& d : docs) {
    ASSERT_TRUE(d.is_object());
    EXPECT_TRUE(d.as_object().at("command").is_string());
  }
}

}  // namespace
}  // namespace strandel::switch_device

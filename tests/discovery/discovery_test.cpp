#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testutil/testutil.h"

namespace strandel::discovery {
namespace {

using testing::FakeTools;
using testing::TempDir;

// A device root with interfaces, release files and a board description, and
// a fake "uci" that is the only tool the runner can find.
class DiscoveryTest : public ::testing::Test {
 protected:
  void AddInterface(const std::string& name, int index, const std::string& flags,
                    const std::string& address) {
    const std::string d = "sys/class/net/" + name + "/";
    root_.Write(d + "ifindex", std::to_string(index) + "\n");
    root_.Write(d + "flags", flags + "\n");
    root_.Write(d + "address", address + "\n");
  }
  void Board(const std::string& json) { root_.Write("etc/board.json", json); }
  void UciSerial(const std::string& out, int status = 0) {
    tools_.Add("uci", "echo \"$*\" >> '" + tools_.CallsLog() + "'\nprintf '%s' '" + out + "'\nexit " +
                          std::to_string(status));
  }
  Identity Discover() {
    return DiscoverIdentity(cfg_, base::DeviceRoot(root_.Path()), base::ProcessRunner(tools_.Dir()));
  }

  TempDir root_;
  FakeTools tools_;
  config::Config cfg_;
};

TEST_F(DiscoveryTest, NoBoardUsesConfigurationAlone) {
  cfg_.AP = {"", "CFG-SN", "00:11:22:33:44:55", "Acme KVT-8", "fw-1", "3.1.0", "hw", "Acme", {"poe", "lldp"}};
  UciSerial("UCI-SN");
  AddInterface("eth0", 2, "0x1003", "02:00:00:00:00:01");
  Identity id = Discover();
  EXPECT_EQ(id.DeviceType, "switch") << "kvt in any case marks a switch";
  EXPECT_EQ(id.SerialNumber, "CFG-SN");
  EXPECT_EQ(id.MACAddress, "00:11:22:33:44:55");
  EXPECT_EQ(id.Model, "Acme KVT-8");
  EXPECT_EQ(id.FirmwareVersion, "fw-1");
  EXPECT_EQ(id.Manufacturer, "Acme");
  EXPECT_EQ(id.StrandelVersion, "3.1.0");
  EXPECT_EQ(id.Capabilities, (std::vector<std::string>{"poe", "lldp"}));
  EXPECT_TRUE(tools_.Calls().empty()) << "uci is not asked without a board";

  cfg_.AP.Model = "tessaly,ap";
  EXPECT_EQ(Discover().DeviceType, "access_point");
}

TEST_F(DiscoveryTest, BoardWithKvtIdAndEmptyName) {
  Board(
      R"({"model":{"id":"cybertan,kvt540c-2qqx","name":""},"system":{"label_macaddr":"AA:BB:CC:00:11:22"}})");
  UciSerial("SERIAL-1\n");
  root_.Write("etc/buildref", "r1234-abc\n");
  Identity id = Discover();
  EXPECT_EQ(id.Model, "cybertan,kvt540c-2qqx");
  EXPECT_EQ(id.DeviceType, "switch");
  EXPECT_EQ(id.Manufacturer, "Tessaly");
  EXPECT_EQ(id.MACAddress, "aa:bb:cc:00:11:22");
  EXPECT_EQ(id.SerialNumber, "SERIAL-1");
  EXPECT_EQ(id.FirmwareVersion, "r1234-abc");
  EXPECT_EQ(id.StrandelVersion, "1.0.0");
  EXPECT_TRUE(id.Capabilities.empty());
  EXPECT_EQ(tools_.Calls(), (std::vector<std::string>{"get ucentral.config.serial"}));
}

TEST_F(DiscoveryTest, DeviceTypeFromBoard) {
  struct Case {
    const char* board;
    const char* type;
  };
  const Case cases[] = {
      {R"({"model":{"id":"x,y","name":"Edge"},"platform":{"name":"realtek-SWITCH"}})", "switch"},
      {R"({"model":{"id":"x,y","name":"Fast Switch 8"}})", "switch"},
      {R"({"model":{"id":"acme,switch-8"}})", "switch"},
      {R"({"model":{"id":"acme,ap","name":"KVT lookalike"}})", "access_point"},  // kvt counts in the id only
      {R"({"model":{"id":"acme,ap","name":"AP"}})", "access_point"},
  };
  UciSerial("", 1);
  for (const auto& c : cases) {
    Board(c.board);
    EXPECT_EQ(Discover().DeviceType, c.type) << c.board;
  }
}

TEST_F(DiscoveryTest, LabelMacIsNormalisedAndBecomesSerialWithoutUci) {
  Board(R"({"model":{"name":"CIG wf188"},"system":{"label_macaddr":"  AA-BB-CC-DD-EE-0F \n"}})");
  UciSerial("   \n");
  Identity id = Discover();
  EXPECT_EQ(id.MACAddress, "aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(id.SerialNumber, "aabbccddee0f");
  EXPECT_EQ(id.Manufacturer, "CIG");
}

TEST_F(DiscoveryTest, UciFailureOrMissingFallsBackToMac) {
  Board(R"({"system":{"label_macaddr":"02:00:00:00:00:aa"}})");
  UciSerial("SHOULD-NOT-BE-USED", 1);
  EXPECT_EQ(Discover().SerialNumber, "0200000000aa");
  // No uci at all on the search path.
  Identity id =
      DiscoverIdentity(cfg_, base::DeviceRoot(root_.Path()), base::ProcessRunner(root_.Join("nobin")));
  EXPECT_EQ(id.SerialNumber, "0200000000aa");
}

TEST_F(DiscoveryTest, BoardWithWrongTypeIsIgnoredAndMacComesFromInterfaces) {
  Board(R"({"model":"tessaly,ap","system":{"label_macaddr":"02:00:00:00:00:99"}})");
  UciSerial("", 1);
  AddInterface("lo", 1, "0x9", "00:00:00:00:00:00");
  AddInterface("eth1", 3, "0x1003", "02:00:00:00:00:03");
  AddInterface("eth0", 2, "0x1003", "02:AB:00:00:00:02");
  cfg_.AP.Model = "from-config";
  Identity id = Discover();
  EXPECT_EQ(id.DeviceType, "access_point");
  EXPECT_EQ(id.MACAddress, "02:ab:00:00:00:02") << "lowest index wins, loopback skipped";
  EXPECT_EQ(id.Model, "from-config");
  EXPECT_EQ(id.Manufacturer, "OpenWiFi") << "taken from the discovered model, before the fallback";
}

TEST_F(DiscoveryTest, ConfigurationFillsWhatTheDeviceLacks) {
  Board("{}");
  UciSerial("", 1);
  cfg_.AP.SerialNumber = "CFG";
  cfg_.AP.MACAddress = "cfg-mac";
  cfg_.AP.Model = "cfg-model";
  Identity id = Discover();
  EXPECT_EQ(id.SerialNumber, "CFG");
  EXPECT_EQ(id.MACAddress, "cfg-mac");
  EXPECT_EQ(id.Model, "cfg-model");
  EXPECT_EQ(id.FirmwareVersion, "OpenWrt-Unknown");
}

TEST_F(DiscoveryTest, PrimaryMacSkipsUnusableInterfaces) {
  AddInterface("lo", 1, "0x9", "00:00:00:00:00:00");
  AddInterface("down0", 2, "0x1002", "02:00:00:00:00:02");
  AddInterface("tun0", 3, "0x1091", "");
  AddInterface("sit0", 4, "0x81", "00:00:00:00");
  AddInterface("ib0", 5, "0x1003", "80:00:00:00:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01");
  // Up, not loopback, six bytes, but no address yet (a driver that has not
  // read its flash, a dummy device): never an identity.
  AddInterface("eth0", 6, "0x1003", "00:00:00:00:00:00");
  base::DeviceRoot root(root_.Path());
  auto none = discoverPrimaryMAC(root);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no primary network interface with valid MAC found");

  AddInterface("wan", 10, "0x1003", "02:00:00:00:00:0A");
  AddInterface("br-lan", 7, "0x1003", "02:00:00:00:00:07");
  auto mac = discoverPrimaryMAC(root);
  ASSERT_TRUE(mac.ok()) << mac.error().Message();
  EXPECT_EQ(*mac, "02:00:00:00:00:07");
}

TEST_F(DiscoveryTest, AllZeroAddressIsNeverTheIdentity) {
  struct Case {
    const char* name;
    std::string label;  // label_macaddr of the board; empty for none
    std::string want;
  };
  const Case cases[] = {
      {"zero interface before a real one", "", "02:00:00:00:00:09"},
      {"zero label falls through to the interfaces", "00:00:00:00:00:00", "02:00:00:00:00:09"},
      {"zero label with dashes and blanks", " 00-00-00-00-00-00 ", "02:00:00:00:00:09"},
      {"real label", "02:00:00:00:00:0B", "02:00:00:00:00:0b"},
  };
  AddInterface("eth0", 2, "0x1003", "00:00:00:00:00:00");
  AddInterface("eth1", 3, "0x1003", "02:00:00:00:00:09");
  UciSerial("", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board(c.label.empty() ? "{}" : R"({"system":{"label_macaddr":")" + c.label + R"("}})");
    const Identity id = Discover();
    EXPECT_EQ(id.MACAddress, c.want);
    std::string serial = c.want;
    serial.erase(std::remove(serial.begin(), serial.end(), ':'), serial.end());
    EXPECT_EQ(id.SerialNumber, serial) << "the serial follows the chosen address";
  }
}

TEST_F(DiscoveryTest, PrimaryMacWithoutInterfaceListIsAnError) {
  auto mac = discoverPrimaryMAC(base::DeviceRoot(root_.Path()));
  ASSERT_FALSE(mac.ok());
  EXPECT_NE(mac.error().Message().find("list network interfaces"), std::string::npos)
      << mac.error().Message();
}

TEST_F(DiscoveryTest, FirmwareVersionSources) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"buildref", {{"etc/buildref", " b-1 \n"}, {"etc/openwrt_version", "v"}}, "b-1"},
      {"buildref unknown", {{"etc/buildref", "unknown\n"}, {"etc/openwrt_version", " 23.05.2\n"}}, "23.05.2"},
      {"buildref Unknown is a version", {{"etc/buildref", "Unknown"}}, "Unknown"},
      {"empty version file counts",
       {{"etc/buildref", "  "},
        {"etc/openwrt_version", "\n"},
        {"etc/openwrt_release", "DISTRIB_REVISION='x'"}},
       ""},
      {"release single quotes",
       {{"etc/openwrt_release",
         "DISTRIB_ID='OpenWrt'\nDISTRIB_REVISION='r23630-842932a63d'\nDISTRIB_REVISION='2'\n"}},
       "r23630-842932a63d"},
      {"release double quotes", {{"etc/openwrt_release", "DISTRIB_REVISION=\"r1\"\n"}}, "r1"},
      {"release without revision", {{"etc/openwrt_release", "DISTRIB_ID='OpenWrt'\n"}}, ""},
      {"release indented line does not count", {{"etc/openwrt_release", " DISTRIB_REVISION='r9'"}}, ""},
      {"nothing readable", {}, "OpenWrt-Unknown"},
  };
  UciSerial("s");
  for (const auto& c : cases) {
    TempDir root;
    root.Write("etc/board.json", "{}");
    for (const auto& [path, content] : c.files) root.Write(path, content);
    Identity id = DiscoverIdentity(cfg_, base::DeviceRoot(root.Path()), base::ProcessRunner(tools_.Dir()));
    EXPECT_EQ(id.FirmwareVersion, c.want) << c.name;
  }
}

TEST(NormalizeMACTest, Table) {
  EXPECT_EQ(normalizeMAC(" AA-BB-CC-DD-EE-FF\t"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(normalizeMAC("aa:bb"), "aa:bb");
  EXPECT_EQ(normalizeMAC("Not-A-Mac"), "not:a:mac");
  EXPECT_EQ(normalizeMAC(""), "");
}

TEST(ManufacturerTest, Table) {
  EXPECT_EQ(ManufacturerForModel("Tessaly,AP-1"), "Tessaly");
  EXPECT_EQ(ManufacturerForModel("CyberTan x"), "Tessaly");
  EXPECT_EQ(ManufacturerForModel("cIg,wf-196"), "CIG");
  EXPECT_EQ(ManufacturerForModel("ci"), "OpenWiFi");
  EXPECT_EQ(ManufacturerForModel(""), "OpenWiFi");
  EXPECT_EQ(ManufacturerForModel("linksys"), "OpenWiFi");
}

}  // namespace
}  // namespace strandel::discovery

#include "app/fleet.h"

#include <set>

#include <gtest/gtest.h>

namespace strandel::app {
namespace {

TEST(FleetIdentityTest, SerialsArePaddedToTheFleetsWidthAndSortInIndexOrder) {
  struct Case {
    std::string base;
    int index;
    int count;
    std::string want;
  } cases[] = {
      {"SIM", 1, 1, "SIM-1"},      {"SIM", 7, 9, "SIM-7"},         {"SIM", 7, 10, "SIM-07"},
      {"SIM", 10, 10, "SIM-10"},   {"SIM", 1, 1000, "SIM-0001"},   {"SIM", 1000, 1000, "SIM-1000"},
      {"SIM", 42, 10000, "SIM-00042"}, {"", 3, 100, "-003"},
  };
  for (const auto& c : cases) EXPECT_EQ(FleetSerial(c.base, c.index, c.count), c.want) << c.base << " " << c.index;

  std::vector<std::string> serials;
  for (int i = 1; i <= 120; ++i) serials.push_back(FleetSerial("AP", i, 120));
  EXPECT_TRUE(std::is_sorted(serials.begin(), serials.end()));
}

TEST(FleetIdentityTest, MacOffsetsCarryAcrossOctetsAndKeepTheSpelling) {
  struct Case {
    std::string mac;
    uint64_t offset;
    std::string want;  // empty: an error
  } cases[] = {
      {"02:5a:00:00:00:01", 1, "02:5a:00:00:00:02"},
      {"02:5a:00:00:00:ff", 1, "02:5a:00:00:01:00"},
      {"02:5a:ff:ff:ff:ff", 1, "02:5b:00:00:00:00"},
      {"02:5A:00:00:00:FF", 2, "02:5A:00:00:01:01"},
      {"02-5a-00-00-00-09", 1000, "02-5a-00-00-03-f1"},
      {"ff:ff:ff:ff:ff:fe", 1, "ff:ff:ff:ff:ff:ff"},
      {"ff:ff:ff:ff:ff:ff", 1, ""},
      {"02:5a:00:00:00", 1, ""},
      {"02:5a:00:00:00:0g", 1, ""},
      {"02:5a-00:00:00:01", 1, ""},
      {"025a.0000.0001xx", 1, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    auto got = OffsetMac(c.mac, c.offset);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.mac << " + " << c.offset << " gave " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got) << c.mac << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.mac << " + " << c.offset;
    }
  }
}

TEST(FleetIdentityTest, EveryDeviceIsDistinctAndKeepsTheRestOfThePattern) {
  discovery::Identity base;
  base.DeviceType = "access_point";
  base.SerialNumber = "SIMAP";
  base.MACAddress = "02:5a:00:00:00:fe";
  base.Model = "tessaly,kvt540c-2qqx";
  base.FirmwareVersion = "24.10.1";
  std::set<std::string> serials;
  std::set<std::string> macs;
  for (int i = 1; i <= 1000; ++i) {
    auto id = FleetIdentity(base, i, 1000);
    ASSERT_TRUE(id) << id.error().Message();
    serials.insert(id->SerialNumber);
    macs.insert(id->MACAddress);
    EXPECT_EQ(id->Model, base.Model);
    EXPECT_EQ(id->FirmwareVersion, base.FirmwareVersion);
    EXPECT_EQ(id->DeviceType, base.DeviceType);
  }
  EXPECT_EQ(serials.size(), 1000u);
  EXPECT_EQ(macs.size(), 1000u);
  EXPECT_EQ(FleetIdentity(base, 2, 1000)->MACAddress, "02:5a:00:00:01:00");

  base.MACAddress = "not a mac";
  auto bad = FleetIdentity(base, 1, 10);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("not a MAC address"), std::string::npos) << bad.error().Message();
}

TEST(FleetOptionsTest, FlagsAreCheckedWithTheirValuesNamed) {
  struct Case {
    std::string fleet;
    std::string rate;
    bool ok;
    int count;
    double perSecond;
  } cases[] = {
      {"1", "20", true, 1, 20},       {"1000", "0.5", true, 1000, 0.5}, {"10000", "1000", true, 10000, 1000},
      {"0", "20", false, 0, 0},       {"-3", "20", false, 0, 0},        {"10001", "20", false, 0, 0},
      {"12x", "20", false, 0, 0},     {"", "20", false, 0, 0},          {"5", "0", false, 0, 0},
      {"5", "-1", false, 0, 0},       {"5", "nan", false, 0, 0},        {"5", "inf", false, 0, 0},
      {"5", "1001", false, 0, 0},     {"5", "fast", false, 0, 0},       {"99999999999999999999", "20", false, 0, 0},
  };
  for (const auto& c : cases) {
    Options o;
    o.fleet = c.fleet;
    o.fleetRate = c.rate;
    auto got = ParseFleetOptions(o);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.fleet << " " << c.rate;
    if (c.ok) {
      EXPECT_EQ(got->count, c.count);
      EXPECT_DOUBLE_EQ(got->rate, c.perSecond);
    } else {
      const std::string msg = got.error().Message();
      const bool namesValue = msg.find("\"" + c.fleet + "\"") != std::string::npos ||
                              msg.find("\"" + c.rate + "\"") != std::string::npos;
      EXPECT_TRUE(namesValue) << msg;
    }
  }
}

}  // namespace
}  // namespace strandel::app

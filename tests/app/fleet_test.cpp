#include "app/fleet.h"

#include <gtest/gtest.h>

#include <set>

namespace strandel::app {
namespace {

TEST(FleetIdentityTest, SerialsArePaddedToTheFleetsWidthAndSortInIndexOrder) {
  struct Case {
    std::string base;
    int index;
    int last;
    std::string want;
  } cases[] = {
      {"SIM", 1, 1, "SIM-1"},
      {"SIM", 7, 9, "SIM-7"},
      {"SIM", 7, 10, "SIM-07"},
      {"SIM", 10, 10, "SIM-10"},
      {"SIM", 1, 1000, "SIM-0001"},
      {"SIM", 1000, 1000, "SIM-1000"},
      {"SIM", 42, 10000, "SIM-00042"},
      {"", 3, 100, "-003"},
      {"SIM", 8, 12, "SIM-08"},
      {"SIM", 5001, 10000, "SIM-05001"},
      {"SIM", 1000000, 1000000, "SIM-1000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FleetSerial(c.base, c.index, c.last), c.want) << c.base << " " << c.index;
  }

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
    std::string first;
    std::string rate;
    bool ok;
    int count;
    int firstNumber;
    double perSecond;
    std::string error;  // for a refusal: the flag it names
  } cases[] = {
      {"1", "1", "20", true, 1, 1, 20, ""},
      {"1000", "1", "0.5", true, 1000, 1, 0.5, ""},
      {"10000", "1", "1000", true, 10000, 1, 1000, ""},
      {"5000", "5001", "20", true, 5000, 5001, 20, ""},
      {"1000", "999001", "20", true, 1000, 999001, 20, ""},  // the last device is number 1000000
      {"1", "1000000", "20", true, 1, 1000000, 20, ""},
      {"0", "1", "20", false, 0, 0, 0, "-fleet:"},
      {"-3", "1", "20", false, 0, 0, 0, "-fleet:"},
      {"10001", "1", "20", false, 0, 0, 0, "-fleet:"},
      {"12x", "1", "20", false, 0, 0, 0, "-fleet:"},
      {"", "1", "20", false, 0, 0, 0, "-fleet:"},
      {"99999999999999999999", "1", "20", false, 0, 0, 0, "-fleet:"},
      {"5", "0", "20", false, 0, 0, 0, "-fleet-first: the number of the first device, from 1 to 1000000"},
      {"5", "-1", "20", false, 0, 0, 0, "-fleet-first:"},
      {"5", "", "20", false, 0, 0, 0, "-fleet-first:"},
      {"5", "2x", "20", false, 0, 0, 0, "-fleet-first:"},
      {"5", "1.5", "20", false, 0, 0, 0, "-fleet-first:"},
      {"5", "1000001", "20", false, 0, 0, 0, "-fleet-first:"},
      {"5", "99999999999999999999", "20", false, 0, 0, 0, "-fleet-first:"},
      {"1000", "999002", "20", false, 0, 0, 0,
       "-fleet-first: with -fleet 1000 the last device would be number 1000001, and device numbers end at "
       "1000000"},
      {"5", "1", "0", false, 0, 0, 0, "-fleet-rate:"},
      {"5", "1", "-1", false, 0, 0, 0, "-fleet-rate:"},
      {"5", "1", "nan", false, 0, 0, 0, "-fleet-rate:"},
      {"5", "1", "inf", false, 0, 0, 0, "-fleet-rate:"},
      {"5", "1", "1001", false, 0, 0, 0, "-fleet-rate:"},
      {"5", "1", "fast", false, 0, 0, 0, "-fleet-rate:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("-fleet " + c.fleet + " -fleet-first " + c.first + " -fleet-rate " + c.rate);
    Options o;
    o.fleet = c.fleet;
    o.fleetFirst = c.first;
    o.fleetRate = c.rate;
    auto got = ParseFleetOptions(o);
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->count, c.count);
      EXPECT_EQ(got->first, c.firstNumber);
      EXPECT_EQ(got->Last(), c.firstNumber + c.count - 1);
      EXPECT_DOUBLE_EQ(got->rate, c.perSecond);
    } else {
      const std::string msg = got.error().Message();
      const std::string& value = c.error.rfind("-fleet:", 0) == 0         ? c.fleet
                                 : c.error.rfind("-fleet-first:", 0) == 0 ? c.first
                                                                          : c.rate;
      EXPECT_NE(msg.find("invalid value \"" + value + "\" for " + c.error), std::string::npos) << msg;
    }
  }
}

// Processes that each run a shard of one fleet (-fleet N -fleet-first K)
// simulate distinct devices: no serial, MAC address or certificate folder
// is shared between them, and the first shard is the fleet -fleet N alone
// gives.
TEST(FleetShardTest, ShardsOfOneFleetGetDisjointSerialsMacsAndCertFolders) {
  struct Shard {
    int first;
    std::string firstSerial;
    std::string lastSerial;
    std::string firstMac;
  };
  struct Case {
    const char* name;
    int count;
    std::vector<Shard> shards;
  } cases[] = {
      {"two halves of ten thousand",
       5000,
       {{1, "SIMAP-0001", "SIMAP-5000", "02:5a:00:00:00:02"},
        {5001, "SIMAP-05001", "SIMAP-10000", "02:5a:00:00:13:8a"}}},
      {"three of three",
       3,
       {{1, "SIMAP-1", "SIMAP-3", "02:5a:00:00:00:02"},
        {4, "SIMAP-4", "SIMAP-6", "02:5a:00:00:00:05"},
        {7, "SIMAP-7", "SIMAP-9", "02:5a:00:00:00:08"}}},
      {"distant shards, wider serials",
       10,
       {{1, "SIMAP-01", "SIMAP-10", "02:5a:00:00:00:02"},
        {91, "SIMAP-091", "SIMAP-100", "02:5a:00:00:00:5c"},
        {999991, "SIMAP-0999991", "SIMAP-1000000", "02:5a:00:0f:42:38"}}},
  };
  discovery::Identity pattern;
  pattern.SerialNumber = "SIMAP";
  pattern.MACAddress = "02:5a:00:00:00:01";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> serials;
    std::set<std::string> macs;
    std::set<std::string> certDirs;
    for (const auto& shard : c.shards) {
      FleetOptions fleet;
      fleet.count = c.count;
      fleet.first = shard.first;
      auto ids = FleetIdentities(pattern, fleet);
      ASSERT_TRUE(ids) << ids.error().Message();
      ASSERT_EQ(ids->size(), static_cast<size_t>(c.count));
      EXPECT_EQ(ids->front().SerialNumber, shard.firstSerial);
      EXPECT_EQ(ids->back().SerialNumber, shard.lastSerial);
      EXPECT_EQ(ids->front().MACAddress, shard.firstMac);
      for (const auto& id : *ids) {
        serials.insert(id.SerialNumber);
        macs.insert(id.MACAddress);
        certDirs.insert(FleetCertDir("/var/certs", id.SerialNumber));
      }
    }
    const size_t devices = c.shards.size() * static_cast<size_t>(c.count);
    EXPECT_EQ(serials.size(), devices);
    EXPECT_EQ(macs.size(), devices);
    EXPECT_EQ(certDirs.size(), devices);
  }
  EXPECT_EQ(FleetCertDir("/var/certs", "SIMAP-05001"), "/var/certs/SIMAP-05001");
  EXPECT_EQ(FleetCertDir("certs/", "SIMAP-1"), "certs/SIMAP-1");
}

TEST(FleetShardTest, AShardBeyondThePatternsMacSpaceIsNotBuilt) {
  discovery::Identity pattern;
  pattern.SerialNumber = "SIMAP";
  pattern.MACAddress = "ff:ff:ff:ff:ff:00";
  FleetOptions fleet;
  fleet.count = 100;
  fleet.first = 200;
  auto ids = FleetIdentities(pattern, fleet);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(),
            "fleet device 256: MAC address ff:ff:ff:ff:ff:00 + 256 leaves the 48-bit space");
  fleet.first = 1;
  EXPECT_TRUE(FleetIdentities(pattern, fleet)) << "the same pattern holds numbers 1 to 255";
}

}  // namespace
}  // namespace strandel::app

#include "simulated_ap/builders.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "simulated_ap/item_fields.h"

namespace strandel::simulated_ap {
namespace {

using fields::Keys;

// A rate draw's object, read back from its text.
json::Object RateObject(const RateDraw& rate) {
  return fields::Written([&](json::TextWriter& w) { WriteRate(w, rate); }).as_object();
}

class BuildersTest : public ::testing::Test {
 protected:
  BuildersTest() : random_(42) {}

  telemetry::Random random_;
};

TEST(BuilderValuesTest, ClientIPAndChannelRules) {
  EXPECT_EQ(generateClientIP(0), "192.168.1.100");
  EXPECT_EQ(generateClientIP(155), "192.168.1.255");
  EXPECT_EQ(generateClientIP(156), "192.168.2.0");
  struct {
    const char* band;
    int channel;
    int want;
  } cases[] = {
      {"2G", 1, 2412},   {"2G", 6, 2437},   {"5G", 36, 5180},  {"5G", 64, 5320},  {"5G", 65, 0},
      {"5G", 100, 5500}, {"5G", 144, 5720}, {"5G", 149, 5745}, {"5G", 165, 5825}, {"5G", 166, 0},
      {"6G", 1, 5955},   {"5GHz", 36, 0},   {"2.4GHz", 6, 0},  {"6GHz", 1, 0},    {"", 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChannelFrequency(c.band, c.channel), c.want) << c.band << " " << c.channel;
  struct {
    int f, ch;
  } back[] = {{2484, 14}, {2412, 1}, {2472, 13}, {2473, 0}, {5180, 36}, {5949, 189}, {5955, 1}, {100, 0}};
  for (const auto& c : back) EXPECT_EQ(FrequencyToChannel(c.f), c.ch) << c.f;
}

TEST(BuilderValuesTest, BSSIDFromDeviceMAC) {
  struct {
    const char* mac;
    int offset;
    const char* want;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", 0, "aa:bb:cc:dd:ee:ff"}, {"aa:bb:cc:dd:ee:ff", 1, "aa:bb:cc:dd:ee:00"},
      {"AA:BB:CC:DD:EE:0F", 0, "AA:BB:CC:DD:EE:0f"}, {"AA:BB:CC:DD:EE:0F", 2, "AA:BB:CC:DD:EE:11"},
      {"aa:bb:cc:dd:ee:zz", 3, "aa:bb:cc:dd:ee:03"}, {"aabbccddeeff", 5, "aabbccddeeff"},
  };
  for (const auto& c : cases) EXPECT_EQ(generateBSSID(c.mac, c.offset), c.want) << c.mac << " +" << c.offset;
}

TEST_F(BuildersTest, RateObjectsByBand) {
  const std::set<int64_t> ht20 = {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000};
  bool sawHE = false, sawVHT = false, sawSGI = false;
  for (int k = 0; k < 300; ++k) {
    const json::Object rx = RateObject(DrawRate(random_, "2G"));
    EXPECT_EQ(Keys(rx), (std::vector<std::string>{"bitrate", "chwidth", "ht", "mcs"}));
    EXPECT_TRUE(ht20.count(rx.at("bitrate").as_int64()));
    EXPECT_EQ(rx.at("chwidth").as_int64(), 20);

    const json::Object r5 = RateObject(DrawRate(random_, k % 2 ? "5G" : "5GHz"));
    const int64_t mcs = r5.at("mcs").as_int64(), nss = r5.at("nss").as_int64();
    EXPECT_TRUE(nss == 1 || nss == 2);
    EXPECT_EQ(r5.at("chwidth").as_int64(), 80);
    if (r5.contains("he")) {
      sawHE = true;
      EXPECT_LT(mcs, 12);
      EXPECT_EQ(r5.at("bitrate").as_int64(), (mcs + 1) * 50000 * nss);
      EXPECT_EQ(r5.at("he_gi").as_int64(), 0);
    } else {
      sawVHT = true;
      EXPECT_TRUE(r5.at("vht").as_bool());
      EXPECT_LT(mcs, 10);
      int64_t want = (mcs + 1) * 43300 * nss;
      if (r5.contains("sgi")) {
        sawSGI = true;
        want = static_cast<int64_t>(static_cast<double>(want) * 1.11);
      }
      EXPECT_EQ(r5.at("bitrate").as_int64(), want);
    }

    const json::Object r6 = RateObject(DrawRate(random_, "6GHz"));
    EXPECT_EQ(r6.at("bitrate").as_int64(), (r6.at("mcs").as_int64() + 1) * 60000 * r6.at("nss").as_int64());

    const json::Object ro = RateObject(DrawRate(random_, ""));
    ASSERT_EQ(ro.size(), 1u);
    EXPECT_GE(ro.at("bitrate").as_int64(), 10000);
    EXPECT_LT(ro.at("bitrate").as_int64(), 110000);
  }
  EXPECT_TRUE(sawHE && sawVHT && sawSGI);
}

TEST_F(BuildersTest, RadioEnvironmentNoiseByBand) {
  struct {
    const char* band;
    int base;
  } cases[] = {{"2G", -95},  {"2.4GHz", -95}, {"5G", -100}, {"5GHz", -100},
               {"6G", -102}, {"6GHz", -100},  {"x", -100}};
  for (const auto& c : cases) {
    for (int k = 0; k < 50; ++k) {
      RadioEnvironment env = radioEnvironment(random_, c.band, 0);
      EXPECT_LE(env.noise, c.base);
      EXPECT_GT(env.noise, c.base - 4);
      EXPECT_GE(env.busy, 6000);
      EXPECT_LT(env.busy, 24000);
      EXPECT_EQ(env.active, 60000);
      EXPECT_GE(env.temperature, 45.0);
      EXPECT_LE(env.temperature, 52.9 + 1e-9);
    }
  }
  EXPECT_GE(radioEnvironment(random_, "2G", 60).temperature, 60.0);
}

TEST_F(BuildersTest, UnitLeavesOutEmptyLoadAndMemory) {
  config::SimulationConfig sim;
  sim.LoadAverage.clear();
  sim.MemoryTotal = 0;
  sim.CPUUsageBase = 12.5;
  sim.TemperatureBase = 60;
  const json::Object unit =
      fields::Written([&](json::TextWriter& w) { WriteUnit(w, sim, random_, 0); }).as_object();
  EXPECT_EQ(Keys(unit), (std::vector<std::string>{"cpu_load", "temperature", "uptime"}));
  EXPECT_EQ(json::Write(unit.at("cpu_load")), "[12.5]");
  EXPECT_GE(unit.at("temperature").as_array()[0].as_double(), 60.0);
}

}  // namespace
}  // namespace strandel::simulated_ap

#include "pacing/pacing.h"

#include <gtest/gtest.h>

#include <limits>

namespace strandel::pacing {
namespace {

TEST(CompactMACTest, StripsSeparatorsAndLowerCases) {
  EXPECT_EQ(compactMAC("AA:BB:CC:DD:EE:FF"), "aabbccddeeff");
  EXPECT_EQ(compactMAC("aa-bb-cc-dd-ee-ff"), "aabbccddeeff");
  EXPECT_EQ(compactMAC("Aa:b-C.d"), "aabc.d");
  EXPECT_EQ(compactMAC(""), "");
}

TEST(DeterministicHashIntTest, FirstDigestBytesBigEndian) {
  // SHA-256("client_upgrade_aabbccddeeff") starts 3f36d8b1a81cc458.
  EXPECT_EQ(deterministicHashInt("AA:BB:CC:DD:EE:FF", "client_upgrade"), 0x3f36d8b1a81cc458u);
  EXPECT_EQ(deterministicHashInt("aa-bb-cc-dd-ee-ff", kHashPrefix), 0x3f36d8b1a81cc458u);
  // Without a prefix there is no "_" either: SHA-256("aabbccddeeff").
  EXPECT_EQ(deterministicHashInt("AA:BB:CC:DD:EE:FF", ""), 13941338382307097775u);
}

TEST(CalculateClientUpgradeDelayTest, SpreadsOverPopulationWindow) {
  struct Case {
    const char* mac;
    int32_t population;
    long long wantSeconds;
  };
  const Case cases[] = {
      {"AA:BB:CC:DD:EE:FF", 300, 60},     // window 100
      {"AA:BB:CC:DD:EE:FF", 20, 0},       // window 6
      {"AA:BB:CC:DD:EE:FF", 21, 1},       // window 7
      {"AA:BB:CC:DD:EE:FF", 10000, 360},  // window capped at 1800
      {"aa-bb-cc-dd-ee-ff", 300, 60},
      {"aa-bb-cc-dd-ee-ff", 10000, 360},
      {"AA:BB:CC:DD:EE:FF", 5399, 218},  // window 1799
      {"AA:BB:CC:DD:EE:FF", 5400, 360},
      {"AA:BB:CC:DD:EE:FF", std::numeric_limits<int32_t>::max(), 360},
      {"AA:BB:CC:DD:EE:FF", 19, 0},
      {"AA:BB:CC:DD:EE:FF", 1, 0},
      {"AA:BB:CC:DD:EE:FF", 0, 0},
      {"AA:BB:CC:DD:EE:FF", -300, 0},
      {"AA:BB:CC:DD:EE:FF", std::numeric_limits<int32_t>::min(), 0},
      {"", 300, 0},
      {"", 10000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mac) + " population " + std::to_string(c.population));
    EXPECT_EQ(CalculateClientUpgradeDelay(c.mac, c.population).count(), c.wantSeconds);
  }
}

// Whatever the MAC, the delay stays inside the window.
TEST(CalculateClientUpgradeDelayTest, StaysInsideWindow) {
  for (int i = 0; i < 256; ++i) {
    const std::string mac = "02:00:00:00:00:" + std::to_string(i);
    EXPECT_LT(CalculateClientUpgradeDelay(mac, 20).count(), 6);
    EXPECT_LT(CalculateClientUpgradeDelay(mac, 1000000).count(), 1800);
  }
}

}  // namespace
}  // namespace strandel::pacing

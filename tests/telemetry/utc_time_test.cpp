#include "telemetry/utc_time.h"

#include <gtest/gtest.h>

namespace strandel::telemetry {
namespace {

TEST(UTCTimeTest, UTCTexts) {
  EXPECT_EQ(FormatHumanUTC(1718028187), "2024-06-10 14:03:07 UTC");
  EXPECT_EQ(FormatRFC3339UTC(1718028187), "2024-06-10T14:03:07Z");
  EXPECT_EQ(FormatRFC3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatHumanUTC(951782400), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(FormatRFC3339UTC(4102444799), "2099-12-31T23:59:59Z") << "past 2038 on 32-bit time_t";
}

}  // namespace
}  // namespace strandel::telemetry

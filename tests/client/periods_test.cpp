// The session's periods as its tasks read them from a Config, including one
// built in code, which has not been through the loader's defaults.

#include "client/tasks/periods.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/tasks/keepalive.h"
#include "config/config.h"

namespace strandel::client {
namespace {

TEST(PeriodsTest, PositivePeriodsAsGivenOthersTheFileDefault) {
  struct Case {
    const char* name;
    int32_t health;
    int32_t keepalive;
    int telemetry;
    int keepaliveSecs;
    std::chrono::seconds silence;
  };
  const Case cases[] = {
      {"both given", 7, 20, 7, 20, std::chrono::seconds(60)},
      {"short keepalive keeps the silence floor", 3600, 1, 3600, 1, std::chrono::seconds(30)},
      {"zero", 0, 0, 60, 60, std::chrono::seconds(180)},
      {"negative", -5, -1, 60, 60, std::chrono::seconds(180)},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Monitoring.HealthStateInterval = c.health;
    cfg.Monitoring.WebSocketKeepalive = c.keepalive;
    EXPECT_EQ(TelemetrySeconds(cfg), c.telemetry) << c.name;
    EXPECT_EQ(KeepaliveSeconds(cfg), c.keepaliveSecs) << c.name;
    EXPECT_EQ(SilenceLimit(cfg), c.silence) << c.name;
  }
}

}  // namespace
}  // namespace strandel::client

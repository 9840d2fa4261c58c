#pragma once

// The session's two configured periods, with the file's default for a
// value that is not positive (loading replaces those already; a Config
// built in code may still hold one).

#include <algorithm>
#include <chrono>

#include "base/sync.h"
#include "base/testing_time.h"
#include "config/config.h"

namespace strandel::client {

inline int TelemetrySeconds(const config::Config& config) {
  const int32_t seconds = config.Monitoring.HealthStateInterval;
  return seconds > 0 ? seconds : config::kDefaultHealthStateInterval;
}

// A period shortened by the test time scale, never zero, so a tiny scale
// cannot turn a timer into a spin.
inline base::Clock::duration ScaledPeriod(std::chrono::nanoseconds d) {
  return std::max<base::Clock::duration>(
      std::chrono::duration_cast<base::Clock::duration>(base::ScaledDelay(d)), std::chrono::milliseconds(1));
}

inline int KeepaliveSeconds(const config::Config& config) {
  const int32_t seconds = config.Monitoring.WebSocketKeepalive;
  return seconds > 0 ? seconds : config::kDefaultWebSocketKeepalive;
}

}  // namespace strandel::client

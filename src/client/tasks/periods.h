#pragma once

// The session's two configured periods, with the fallback for a value that
// is not positive (the loading code normally replaces those already).

#include <algorithm>
#include <chrono>

#include "base/sync.h"
#include "base/testing_time.h"
#include "config/config.h"

namespace strandel::client {

inline int TelemetrySeconds(const config::Config& config) {
  return config.Monitoring.HealthStateInterval > 0 ? config.Monitoring.HealthStateInterval : 60;
}

// A period shortened by the test time scale, never zero, so a tiny scale
// cannot turn a timer into a spin.
inline base::Clock::duration ScaledPeriod(std::chrono::nanoseconds d) {
  return std::max<base::Clock::duration>(std::chrono::duration_cast<base::Clock::duration>(base::ScaledDelay(d)),
                                         std::chrono::milliseconds(1));
}

inline int KeepaliveSeconds(const config::Config& config) {
  return config.Monitoring.WebSocketKeepalive > 0 ? config.Monitoring.WebSocketKeepalive : 60;
}

}  // namespace strandel::client

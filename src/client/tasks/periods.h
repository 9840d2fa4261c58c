#pragma once

// The session's two configured periods, with the fallback for a value that
// is not positive (the loading code normally replaces those already).

#include "config/config.h"

namespace strandel::client {

inline int TelemetrySeconds(const config::Config& config) {
  return config.Monitoring.HealthStateInterval > 0 ? config.Monitoring.HealthStateInterval : 60;
}

inline int KeepaliveSeconds(const config::Config& config) {
  return config.Monitoring.WebSocketKeepalive > 0 ? config.Monitoring.WebSocketKeepalive : 60;
}

}  // namespace strandel::client

#pragma once

// Start-up's last steps: the client runs with their retry policy.

#include <memory>

#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"

namespace strandel::client {
class DeviceContext;
}

namespace strandel::app {

inline constexpr int kMaxRunAttempts = 3;

// Runs the device's sessions one after another until one stops in order or
// the stop signal fires (status 0), or the third failed run in the life of
// the process (status 1). The runs' own lines go to `log` (the process log
// by default); the device's figures follow it through its runs and
// back-offs.
int RunSessions(client::DeviceContext& device, base::OneShot& stop, base::Logger* log = nullptr);

}  // namespace strandel::app

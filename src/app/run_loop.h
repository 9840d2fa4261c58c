#pragma once

// Start-up's last steps: the client runs with their retry policy.

#include <memory>

#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"

namespace strandel::client {
class Client;
struct ClientOptions;
}

namespace strandel::app {

inline constexpr int kMaxRunAttempts = 3;

// Runs clients until one stops in order or the stop signal fires (status
// 0), or the third failed run in the life of the process (status 1). The
// first client is built by the caller, before the signal task exists.
// Later clients are built with `options`; the runs' own lines go to `log`
// (the process log by default), and `options.stats`, when set, follows the
// device through its runs and back-offs.
int RunClients(const std::shared_ptr<config::Config>& config, std::unique_ptr<client::Client> first,
               base::OneShot& stop, const client::ClientOptions& options, base::Logger* log = nullptr);

}  // namespace strandel::app

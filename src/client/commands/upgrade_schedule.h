#pragma once

// Paced agent upgrades: when the controller announces a new agent version,
// the device takes it up and reconnects after a delay derived from its MAC
// address and the site's population, so a site does not reconnect at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"

namespace strandel::client {

class UpgradeScheduler {
 public:
  // Called on the waiting thread once a delay has elapsed, after the new
  // version went into the runtime state: the client's triggerReconnect.
  using ReconnectFn = std::function<void(const std::string& reason)>;
  // The delay for a MAC address and a population: the client passes
  // pacing::CalculateClientUpgradeDelay.
  using DelayFn = std::function<std::chrono::seconds(std::string_view mac, int32_t population)>;
  // How long the waiting thread really waits for a delay; tests shrink it.
  using WaitFn = std::function<base::Clock::duration(std::chrono::seconds delay)>;

  // `done` is the client's shutdown event; it, `config` and `log` must
  // outlive the scheduler.
  UpgradeScheduler(config::Config& config, base::Logger& log, const base::OneShot& done, DelayFn delay,
                   ReconnectFn reconnect, WaitFn wait = {});
  // Abandons a pending schedule and waits for its thread to end.
  ~UpgradeScheduler();
  UpgradeScheduler(const UpgradeScheduler&) = delete;
  UpgradeScheduler& operator=(const UpgradeScheduler&) = delete;

  // Schedules the upgrade to `version` unless it is the one already
  // scheduled; a different version replaces a pending schedule and starts
  // its own full delay. The wait ends without effect when `stop` or the
  // client's `done` fires first; `stop` must outlive the scheduler. Called
  // from the session's reader thread.
  void scheduleClientUpgrade(const base::OneShot& stop, const std::string& version, int32_t population);

  // The version of the current (pending or finished) schedule; "" when none.
  std::string clientUpgradeTarget() const;

 private:
  void CancelPending();
  void WaitThenUpgrade(const std::shared_ptr<base::OneShot>& cancel, const base::OneShot* stop,
                       const std::string& version, base::Clock::duration wait);

  config::Config& config_;
  base::Logger& log_;
  const base::OneShot& done_;
  DelayFn delay_;
  ReconnectFn reconnect_;
  WaitFn wait_;

  mutable std::mutex mu_;  // guards target_ for readers on other threads
  std::string target_;
  std::shared_ptr<base::OneShot> cancel_;  // stops the pending wait
  std::thread waiter_;
};

}  // namespace strandel::client

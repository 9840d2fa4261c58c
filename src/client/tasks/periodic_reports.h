#pragma once

// The device's periodic reports, as timers on the device's scheduler (the
// keepalive ping is the connection's own, see keepalive.h). A timer holds at most one
// firing: a thread that was busy for several periods takes a single one,
// and the next comes on the timer's next period boundary. Timers due
// together are served in random order, none ahead of the others by rank.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "client/device_side.h"
#include "client/link.h"
#include "client/tasks/scheduler.h"
#include "config/config.h"
#include "telemetry/random.h"

namespace strandel::client {

class PeriodicReports {
 public:
  using Clock = base::Clock;
  using Now = std::function<Clock::time_point()>;

  // Starts the timers at `now()`; the first firing of each comes one period
  // later.
  PeriodicReports(
      SessionLink& link, Scheduler& scheduler, const config::Config& config,
      std::vector<PeriodicReport> reports, Now now = [] { return Clock::now(); });
  ~PeriodicReports();
  PeriodicReports(const PeriodicReports&) = delete;
  PeriodicReports& operator=(const PeriodicReports&) = delete;

 private:
  struct Timer {
    PeriodicReport report;
    Clock::duration period;
    Clock::time_point next;
  };

  Clock::time_point Step();

  SessionLink& link_;
  Scheduler& scheduler_;
  Now now_;
  std::vector<Timer> timers_;
  // A report whose timer fired and that waits for its send slot, and when.
  std::optional<std::pair<size_t, Clock::time_point>> slotted_;
  std::vector<size_t> due_;
  // The device's own: a source shared by a fleet's devices would be one
  // lock taken by every device's timers.
  telemetry::Random random_{telemetry::Random::Process().Uint64()};
  int job_ = 0;
};

}  // namespace strandel::client

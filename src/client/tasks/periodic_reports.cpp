#include "client/tasks/periodic_reports.h"

#include <algorithm>

#include "base/testing_time.h"
#include "client/tasks/periods.h"

namespace strandel::client {

PeriodicReports::PeriodicReports(SessionLink& link, Scheduler& scheduler, const config::Config& config,
                                 std::vector<PeriodicReport> reports, Now now)
    : link_(link), scheduler_(scheduler), now_(std::move(now)) {
  const int telemetrySecs = TelemetrySeconds(config);
  const int keepaliveSecs = KeepaliveSeconds(config);
  link_.Log().Printf("🔄 Starting monitoring loop (telemetry interval: %ds, keepalive: %ds)", telemetrySecs,
                     keepaliveSecs);
  const auto start = now_();
  for (PeriodicReport& r : reports) {
    const Clock::duration period = ScaledPeriod(r.period);
    timers_.push_back(Timer{std::move(r), period, start + period});
  }
  due_.reserve(timers_.size());
  job_ = scheduler_.Add([this] { return Step(); }, start + ScaledPeriod(std::chrono::hours(1)));
  scheduler_.Wake(job_);
}

PeriodicReports::~PeriodicReports() {
  scheduler_.Remove(job_);
  link_.Log().Print(link_.Stop().Fired() ? "🛑 Monitoring loop: context cancelled"
                                         : "🛑 Monitoring loop: client done");
}

PeriodicReports::Clock::time_point PeriodicReports::Step() {
  const auto now = now_();
  if (slotted_ && slotted_->second <= now) {
    const size_t i = slotted_->first;
    slotted_.reset();
    timers_[i].report.send();
    return now;
  }
  due_.clear();
  Clock::time_point earliest = Clock::time_point::max();
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (timers_[i].next <= now) due_.push_back(i);
    earliest = std::min(earliest, timers_[i].next);
  }
  if (slotted_) earliest = std::min(earliest, slotted_->second);
  if (due_.empty()) return earliest;

  Timer& timer = timers_[due_[static_cast<size_t>(random_.Intn(static_cast<int64_t>(due_.size())))]];
  timer.next += timer.period;
  if (timer.next <= now) timer.next += timer.period * ((now - timer.next) / timer.period + 1);
  if (!timer.report.slot) {
    timer.report.send();
  } else if (!slotted_) {
    // Sent in the device's slot; the other timers go on meanwhile.
    slotted_.emplace(static_cast<size_t>(&timer - timers_.data()),
                     now + base::ScaledDelay(timer.report.slot()));
  }
  // The other timers due now are served next, without a wait.
  return now;
}

}  // namespace strandel::client

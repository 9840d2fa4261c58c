#include "client/commands/upgrade_schedule.h"

namespace strandel::client {

UpgradeScheduler::UpgradeScheduler(config::Config& config, base::Logger& log, const base::OneShot& done,
                                   DelayFn delay, ReconnectFn reconnect, WaitFn wait)
    : config_(config),
      log_(log),
      done_(done),
      delay_(std::move(delay)),
      reconnect_(std::move(reconnect)),
      wait_(std::move(wait)) {
  if (!wait_)
    wait_ = [](std::chrono::seconds d) { return std::chrono::duration_cast<base::Clock::duration>(d); };
}

UpgradeScheduler::~UpgradeScheduler() { CancelPending(); }

std::string UpgradeScheduler::clientUpgradeTarget() const {
  std::lock_guard lock(mu_);
  return target_;
}

void UpgradeScheduler::CancelPending() {
  if (cancel_) cancel_->Fire();
  // The waiter sees the cancellation at once, so this join is short; it
  // keeps at most one waiting thread alive per client.
  if (waiter_.joinable()) waiter_.join();
  cancel_.reset();
}

void UpgradeScheduler::scheduleClientUpgrade(const base::OneShot& stop, const std::string& version,
                                             int32_t population) {
  if (version == clientUpgradeTarget()) return;
  CancelPending();
  {
    std::lock_guard lock(mu_);
    target_ = version;
  }
  cancel_ = std::make_shared<base::OneShot>();
  const std::chrono::seconds delay = delay_(config_.AP.MACAddress, population);
  log_.Printf("⏫ Client upgrade %s→%s scheduled in %llds (population %d)",
              config_.CurrentStrandelVersion().c_str(), version.c_str(),
              static_cast<long long>(delay.count()), static_cast<int>(population));
  waiter_ = std::thread(&UpgradeScheduler::WaitThenUpgrade, this, cancel_, &stop, version, wait_(delay));
}

void UpgradeScheduler::WaitThenUpgrade(const std::shared_ptr<base::OneShot>& cancel,
                                       const base::OneShot* stop, const std::string& version,
                                       base::Clock::duration wait) {
  base::Waker waker;
  const auto subCancel = cancel->Subscribe(&waker);
  const auto subStop = stop->Subscribe(&waker);
  const auto subDone = done_.Subscribe(&waker);
  const auto deadline = base::Clock::now() + wait;
  for (;;) {
    const uint64_t epoch = waker.Epoch();
    // A replaced schedule, a stopped session or a closed client wins over a
    // delay that elapses at the same moment.
    if (cancel->Fired() || stop->Fired() || done_.Fired()) return;
    if (base::Clock::now() >= deadline) break;
    waker.WaitChange(epoch, deadline);
  }
  config_.SetStrandelVersion(version);
  reconnect_("client upgrade to " + version);
}

}  // namespace strandel::client

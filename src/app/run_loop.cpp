#include "app/run_loop.h"

#include "base/log.h"
#include "base/testing_time.h"
#include "client/device_context.h"
#include "client/run.h"

namespace strandel::app {

namespace {
constexpr auto kRetryWait = std::chrono::seconds(60);
}  // namespace

int RunSessions(client::DeviceContext& device, base::OneShot& stop, base::Logger* logger) {
  auto& log = logger != nullptr ? *logger : base::Log();
  client::SessionStats& stats = device.Stats();
  // The count is never reset: a device that keeps losing its session ends
  // the process on its third failure, and the service manager restarts it.
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) stats.reconnects.fetch_add(1, std::memory_order_relaxed);
    auto st = client::RunSession(device, stop);
    if (st || stop.Fired()) break;
    stats.errors.fetch_add(1, std::memory_order_relaxed);
    log.Printf("Client error (attempt %d/%d): %s", attempt, kMaxRunAttempts, st.error().Message().c_str());
    if (attempt >= kMaxRunAttempts) {
      log.Printf("All %d attempts failed, exiting", kMaxRunAttempts);
      stats.phase.store(client::SessionStats::kStopped);
      return 1;
    }
    log.Print("Waiting 60 seconds before next attempt...");
    stats.phase.store(client::SessionStats::kBackingOff);
    if (stop.WaitFor(base::ScaledDelay(kRetryWait))) {
      log.Print("Context cancelled during backoff, aborting retries");
      stats.phase.store(client::SessionStats::kStopped);
      return 0;
    }
  }
  log.Print("Client stopped");
  stats.phase.store(client::SessionStats::kStopped);
  stop.Fire();
  return 0;
}

}  // namespace strandel::app

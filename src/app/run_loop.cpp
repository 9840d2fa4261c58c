#include "app/run_loop.h"

#include "base/log.h"
#include "base/testing_time.h"
#include "client/client.h"

namespace strandel::app {

namespace {
constexpr auto kRetryWait = std::chrono::seconds(60);
}  // namespace

int RunClients(const std::shared_ptr<config::Config>& config, std::unique_ptr<client::Client> first,
               base::OneShot& stop, const client::ClientOptions& options, base::Logger* logger) {
  auto& log = logger != nullptr ? *logger : base::Log();
  client::SessionStats noStats;
  client::SessionStats& stats = options.stats != nullptr ? *options.stats : noStats;
  std::unique_ptr<client::Client> c = std::move(first);
  // The count is never reset: a device that keeps losing its session ends
  // the process on its third failure, and the service manager restarts it.
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) stats.reconnects.fetch_add(1, std::memory_order_relaxed);
    auto st = c->Run(stop);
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
    // The old client (and its connection) goes before the new one starts.
    c.reset();
    c = client::New(config, options);
  }
  log.Print("Client stopped");
  stats.phase.store(client::SessionStats::kStopped);
  stop.Fire();
  return 0;
}

}  // namespace strandel::app

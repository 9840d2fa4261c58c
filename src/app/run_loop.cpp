#include "app/run_loop.h"

#include "base/log.h"
#include "base/testing_time.h"
#include "client/client.h"

namespace strandel::app {

namespace {
constexpr auto kRetryWait = std::chrono::seconds(60);
}  // namespace

int RunClients(const std::shared_ptr<config::Config>& config, std::unique_ptr<client::Client> first,
               base::OneShot& stop, const client::ClientOptions& options) {
  auto& log = base::Log();
  std::unique_ptr<client::Client> c = std::move(first);
  // The count is never reset: a device that keeps losing its session ends
  // the process on its third failure, and the service manager restarts it.
  for (int attempt = 1;; ++attempt) {
    auto st = c->Run(stop);
    if (st || stop.Fired()) break;
    log.Printf("Client error (attempt %d/%d): %s", attempt, kMaxRunAttempts, st.error().Message().c_str());
    if (attempt >= kMaxRunAttempts) {
      log.Printf("All %d attempts failed, exiting", kMaxRunAttempts);
      return 1;
    }
    log.Print("Waiting 60 seconds before next attempt...");
    if (stop.WaitFor(base::ScaledDelay(kRetryWait))) {
      log.Print("Context cancelled during backoff, aborting retries");
      return 0;
    }
    // The old client (and its connection) goes before the new one starts.
    c.reset();
    c = client::New(config, options);
  }
  log.Print("Client stopped");
  stop.Fire();
  return 0;
}

}  // namespace strandel::app

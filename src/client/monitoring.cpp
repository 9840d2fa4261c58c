#include "client/client.h"

namespace strandel::client {

// The session's periodic work. For now only the keepalive ping; the
// telemetry, health and state-check timers join this loop.
void Client::monitoringLoop(const base::OneShot& stop) {
  int keepalive = config_->Monitoring.WebSocketKeepalive;
  if (keepalive <= 0) keepalive = 15;
  const base::Clock::duration period = std::chrono::seconds(keepalive);
  auto next = base::Clock::now() + period;
  for (;;) {
    const uint64_t seen = waker_.Epoch();
    if (stop.Fired() || done_.Fired()) return;
    if (base::Clock::now() >= next) {
      sendKeepalive();
      next += period;
      // A loop that fell behind keeps one pending tick, not a burst.
      if (next < base::Clock::now()) next = base::Clock::now() + period;
      continue;
    }
    waker_.WaitChange(seen, next);
  }
}

// The one-off batch after the subscription is built by the telemetry side.
void Client::sendImmediateIngests(const base::OneShot& /*stop*/) {}

}  // namespace strandel::client

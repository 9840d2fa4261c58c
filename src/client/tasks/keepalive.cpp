#include "client/tasks/keepalive.h"

#include <algorithm>

#include "client/tasks/periods.h"

namespace strandel::client {

namespace {

// The controller pings every few seconds and answers our keepalive pings,
// so three keepalive periods without a single frame mean the path is gone.
// Never below 30 s, so a short keepalive period cannot turn a slow
// controller into a reconnect storm; not scaled by the test time scale,
// since the controller's own pace does not shrink.
constexpr int kSilentKeepalivePeriods = 3;
constexpr std::chrono::seconds kMinSilenceLimit{30};

}  // namespace

std::chrono::seconds SilenceLimit(const config::Config& config) {
  return std::max<std::chrono::seconds>(
      std::chrono::seconds(KeepaliveSeconds(config)) * kSilentKeepalivePeriods, kMinSilenceLimit);
}

Keepalive::Keepalive(Session& session, const config::Config& config) : session_(session) {
  session_.StartKeepalive(ScaledPeriod(std::chrono::seconds(KeepaliveSeconds(config))), SilenceLimit(config));
}

Keepalive::~Keepalive() { session_.StopKeepalive(); }

}  // namespace strandel::client

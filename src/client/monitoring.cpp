// The session's periodic work: telemetry, keepalive pings and the simulated
// health, watchdog, scan and ping reports, all driven from one task. The
// timers are due times checked against the clock; the task sleeps on the
// client's waker until the earliest one, so the stop signal and done end
// every wait at once.

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/format.h"
#include "base/stack.h"
#include "base/testing_time.h"
#include "client/client.h"
#include "net/websocket.h"
#include "simulated_ap/events.h"

namespace strandel::client {

using base::Clock;

namespace {

// Used when the configuration holds a period that is not positive; the
// loading code normally replaces those already.
constexpr int kFallbackTelemetrySeconds = 60;
constexpr int kFallbackKeepaliveSeconds = 60;

constexpr std::chrono::seconds kHealthCheckPeriod{60};
constexpr std::chrono::seconds kHeartbeatPeriod{300};
constexpr std::chrono::seconds kWatchdogPeriod{120};
constexpr std::chrono::seconds kStateCheckPeriod{30};
constexpr std::chrono::seconds kRrmScanEvery{300};
constexpr std::chrono::seconds kPingReportEvery{60};
constexpr double kWatchdogChance = 0.1;

// A path that silently lost its state (a NAT or firewall that forgot the
// connection) delivers no FIN and no RST; TCP's own retransmissions give up
// only after some fifteen minutes, and until then every check that relies
// on the session being up is wrong. The controller pings every few seconds
// and answers our keepalive pings, so three keepalive periods without a
// single frame mean the path is gone. Never below 30 s, so a short keepalive
// period cannot turn a slow controller into a reconnect storm; not scaled by
// the test time scale, since the controller's own pace does not shrink.
constexpr int kSilentKeepalivePeriods = 3;
constexpr std::chrono::seconds kMinSilenceLimit{30};

enum class Event { kTelemetry, kKeepalive, kHealthCheck, kHeartbeat, kWatchdog, kStateCheck };

Clock::duration Scaled(std::chrono::seconds d) {
  // Never zero, so a tiny test scale cannot turn a timer into a spin.
  return std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(base::ScaledDelay(d)),
                                   std::chrono::milliseconds(1));
}

// A periodic timer that holds at most one firing: a loop that was busy for
// several periods takes a single firing, and the next one comes on the
// timer's next period boundary after that.
struct Ticker {
  Event event;
  Clock::duration period;
  Clock::time_point next;

  void Take(Clock::time_point now) {
    next += period;
    if (next <= now) next += period * ((now - next) / period + 1);
  }
};

simulated_ap::StateFlags FlagsOf(const state::Fields& f) {
  simulated_ap::StateFlags flags;
  flags.IEEE80211kEnabled = f.IEEE80211kEnabled;
  flags.WifiScanEnabled = f.WifiScanEnabled;
  flags.UnderlayGatewayPings = f.UnderlayGatewayPings;
  flags.ClientExperiencePings = f.ClientExperiencePings;
  flags.ClientExperiencePingTargets = f.ClientExperiencePingTargets;
  flags.TestVlanID = f.TestVlanID;
  flags.TunnelPeer = f.TunnelPeer;
  flags.HasRadiusDownstreamInterface = f.HasRadiusDownstreamInterface;
  return flags;
}

// The last moments the state-gated reports went out; they start at the
// loop's start, so none of them comes right away.
struct LastSent {
  Clock::time_point rrmScan;
  Clock::time_point wifiScan;
  Clock::time_point clientExperience;
  Clock::time_point underlay;
};

using Builder = std::vector<json::Value> (*)(const simulated_ap::Generator&, const simulated_ap::StateFlags&);

// One gated report: sent when enabled and due; the moment only moves when
// the builder produced something, so a report switched on later goes out
// on the next check.
void GatedReport(Client& client, const base::OneShot& stop, bool enabled, Clock::time_point& last,
                 Clock::duration every, Builder build, const simulated_ap::StateFlags& flags) {
  if (!enabled || Clock::now() - last < every) return;
  auto items = build(client.telemetryGen(), flags);
  if (items.empty()) return;
  client.sendGeneratedItems(stop, std::move(items));
  last = Clock::now();
}

void StateCheck(Client& client, const base::OneShot& stop, LastSent& last) {
  const state::Fields snap = client.deviceState().Snapshot();
  const simulated_ap::StateFlags flags = FlagsOf(snap);
  GatedReport(client, stop, flags.IEEE80211kEnabled, last.rrmScan, Scaled(kRrmScanEvery), simulated_ap::rrmScanItems,
              flags);
  GatedReport(client, stop, flags.WifiScanEnabled, last.wifiScan,
              Scaled(std::chrono::seconds(snap.WifiScanInterval)), simulated_ap::wifiScanItems, flags);
  GatedReport(client, stop, true, last.clientExperience, Scaled(kPingReportEvery), simulated_ap::clientExperienceItems,
              flags);
  GatedReport(client, stop, true, last.underlay, Scaled(kPingReportEvery), simulated_ap::underlayGatewayItems, flags);
}

std::chrono::seconds SilenceLimit(int keepaliveSeconds) {
  return std::max<std::chrono::seconds>(std::chrono::seconds(keepaliveSeconds) * kSilentKeepalivePeriods,
                                        kMinSilenceLimit);
}

}  // namespace

void Client::monitoringLoop(const base::OneShot& stop) {
  int telemetrySecs = config_->Monitoring.HealthStateInterval;
  if (telemetrySecs <= 0) telemetrySecs = kFallbackTelemetrySeconds;
  int keepaliveSecs = config_->Monitoring.WebSocketKeepalive;
  if (keepaliveSecs <= 0) keepaliveSecs = kFallbackKeepaliveSeconds;
  logger_.Printf("🔄 Starting monitoring loop (telemetry interval: %ds, keepalive: %ds)", telemetrySecs,
                 keepaliveSecs);

  // Run subscribes the stop signal too; this keeps the loop correct when it
  // is driven on its own.
  auto stopSub = stop.Subscribe(&waker_);
  const auto start = Clock::now();
  auto ticker = [start](Event e, std::chrono::seconds period) {
    const Clock::duration p = Scaled(period);
    return Ticker{e, p, start + p};
  };
  std::array<Ticker, 6> timers{
      ticker(Event::kTelemetry, std::chrono::seconds(telemetrySecs)),
      ticker(Event::kKeepalive, std::chrono::seconds(keepaliveSecs)),
      ticker(Event::kHealthCheck, kHealthCheckPeriod),
      ticker(Event::kHeartbeat, kHeartbeatPeriod),
      ticker(Event::kWatchdog, kWatchdogPeriod),
      ticker(Event::kStateCheck, kStateCheckPeriod),
  };
  LastSent last{start, start, start, start};
  telemetry::Random& random = telemetry::Random::Process();
  std::array<size_t, 6> due{};
  base::StackTrimmer trimmer;
  const Clock::duration silenceLimit = SilenceLimit(keepaliveSecs);
  bool droppedSilent = false;

  for (;;) {
    const uint64_t seen = waker_.Epoch();
    if (stop.Fired()) {
      logger_.Print("🛑 Monitoring loop: context cancelled");
      return;
    }
    if (done_.Fired()) {
      logger_.Print("🛑 Monitoring loop: client done");
      return;
    }
    // A configuration rolled back while the session is up is reported on
    // it at once, not when the next session begins.
    if (rollbackDue_.exchange(false)) reportRollback(stop);
    clearWrittenRollbacks();
    const auto now = Clock::now();
    size_t ndue = 0;
    Clock::time_point earliest = Clock::time_point::max();
    for (size_t i = 0; i < timers.size(); ++i) {
      if (timers[i].next <= now) due[ndue++] = i;
      earliest = std::min(earliest, timers[i].next);
    }
    if (auto conn = currentConn(); conn && !droppedSilent) {
      const Clock::duration silence = conn->Silence();
      if (silence >= silenceLimit) {
        // The session ends as a lost connection; this loop ends with it.
        logger_.Printf("🔌 Nothing received from the controller for %s; dropping the silent connection",
                       base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(silence)).c_str());
        droppedSilent = true;
        conn->Abort();
        signalConnErr();
        continue;
      }
      earliest = std::min(earliest, now + (silenceLimit - silence));
    }
    if (ndue == 0) {
      trimmer.MaybeRelease();
      waker_.WaitChange(seen, earliest);
      continue;
    }
    // Timers due together are served in random order, none ahead of the
    // others by rank.
    Ticker& timer = timers[due[static_cast<size_t>(random.Intn(static_cast<int64_t>(ndue)))]];
    timer.Take(now);

    switch (timer.event) {
      case Event::kTelemetry:
        // A stop during the slot wait drops this send without a word.
        if (telemetryGen_->WaitForSlot(stop, &done_)) sendTelemetry(stop);
        break;
      case Event::kKeepalive:
        sendKeepalive();
        break;
      case Event::kHealthCheck: {
        auto items = simulated_ap::healthCheckItems(*telemetryGen_, FlagsOf(deviceState_.Snapshot()));
        if (!items.empty()) sendGeneratedItems(stop, std::move(items));
        break;
      }
      case Event::kHeartbeat: {
        auto items = simulated_ap::healthHeartbeatItems(*telemetryGen_, FlagsOf(deviceState_.Snapshot()));
        if (!items.empty()) sendGeneratedItems(stop, std::move(items));
        break;
      }
      case Event::kWatchdog:
        if (random.Float64() < kWatchdogChance) {
          if (auto item = simulated_ap::serviceWatchdogItem(*telemetryGen_, FlagsOf(deviceState_.Snapshot()))) {
            std::vector<json::Value> items;
            items.push_back(std::move(*item));
            sendGeneratedItems(stop, std::move(items));
          }
        }
        break;
      case Event::kStateCheck:
        StateCheck(*this, stop, last);
        break;
    }
  }
}

}  // namespace strandel::client

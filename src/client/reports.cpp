#include "client/reports.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/testing_time.h"
#include "client/link.h"
#include "client/tasks/periods.h"
#include "simulated_ap/events.h"
#include "simulated_ap/firmware.h"
#include "telemetry/ingest.h"
#include "telemetry/utc_time.h"

namespace strandel::client {

using base::Clock;

namespace {

constexpr std::chrono::seconds kHealthCheckPeriod{60};
constexpr std::chrono::seconds kHeartbeatPeriod{300};
constexpr std::chrono::seconds kWatchdogPeriod{120};
constexpr std::chrono::seconds kStateCheckPeriod{30};
constexpr std::chrono::seconds kRrmScanEvery{300};
constexpr std::chrono::seconds kPingReportEvery{60};
constexpr double kWatchdogChance = 0.1;

std::string CommandText(const json::Value& item) {
  const json::Object* obj = item.if_object();
  if (obj == nullptr) return "<nil>";
  auto it = obj->find("command");
  return it != obj->end() ? base::FormatValue(it->value()) : "<nil>";
}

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

// The last moments the state-gated reports went out; they start when the
// table is built (the session's start), so none of them comes right away.
struct GatedSent {
  Clock::time_point rrmScan;
  Clock::time_point wifiScan;
  Clock::time_point clientExperience;
  Clock::time_point underlay;
};

using Builder = std::vector<json::Value> (*)(const simulated_ap::Generator&, const simulated_ap::StateFlags&);

// One gated report: sent when enabled and due; the moment only moves when
// the builder produced something, so a report switched on later goes out
// on the next check.
void GatedReport(SessionLink& link, const simulated_ap::Generator& gen, bool enabled, Clock::time_point& last,
                 Clock::duration every, Builder build, const simulated_ap::StateFlags& flags) {
  if (!enabled || Clock::now() - last < every) return;
  auto items = build(gen, flags);
  if (items.empty()) return;
  SendItems(link, items);
  last = Clock::now();
}

}  // namespace

void SendItems(SessionLink& link, const std::vector<json::Value>& items) {
  base::Logger& log = link.Log();
  telemetry::EncodedBatch batch =
      telemetry::EncodeItems(items, [&log](const json::Value& item, const base::Error& err) {
        log.Printf("Failed to encode %s output: %s", CommandText(item).c_str(), err.Message().c_str());
      });
  if (batch.items.empty()) return;
  if (auto st = link.QueueBatch(batch.items); !st) {
    log.Printf("Failed to send batch: %s", st.error().Message().c_str());
    return;
  }
  log.Printf("Sent batch of %d ingests [%s]", static_cast<int>(batch.items.size()),
             telemetry::JoinNames(batch.names).c_str());
}

std::vector<PeriodicReport> SimulatedReports::Table(SessionLink& link, const state::DeviceState& pushed) {
  simulated_ap::Generator& gen = *gen_;
  auto flags = [&pushed] { return FlagsOf(pushed.Snapshot()); };
  const auto start = Clock::now();
  auto gated = std::make_shared<GatedSent>(GatedSent{start, start, start, start});
  std::vector<PeriodicReport> table;
  table.push_back({kHealthCheckPeriod,
                   [&link, &gen, flags] {
                     auto items = simulated_ap::healthCheckItems(gen, flags());
                     if (!items.empty()) SendItems(link, items);
                   },
                   {}});
  table.push_back({kHeartbeatPeriod,
                   [&link, &gen, flags] {
                     auto items = simulated_ap::healthHeartbeatItems(gen, flags());
                     if (!items.empty()) SendItems(link, items);
                   },
                   {}});
  table.push_back({kWatchdogPeriod,
                   [&link, &gen, flags] {
                     if (gen.Random().Float64() >= kWatchdogChance) return;
                     if (auto item = simulated_ap::serviceWatchdogItem(gen, flags())) {
                       std::vector<json::Value> items;
                       items.push_back(std::move(*item));
                       SendItems(link, items);
                     }
                   },
                   {}});
  table.push_back({kStateCheckPeriod,
                   [&link, &gen, &pushed, gated] {
                     const state::Fields snap = pushed.Snapshot();
                     const simulated_ap::StateFlags f = FlagsOf(snap);
                     GatedSent& last = *gated;
                     GatedReport(link, gen, f.IEEE80211kEnabled, last.rrmScan, ScaledPeriod(kRrmScanEvery),
                                 simulated_ap::rrmScanItems, f);
                     GatedReport(link, gen, f.WifiScanEnabled, last.wifiScan,
                                 ScaledPeriod(std::chrono::seconds(snap.WifiScanInterval)),
                                 simulated_ap::wifiScanItems, f);
                     GatedReport(link, gen, true, last.clientExperience, ScaledPeriod(kPingReportEvery),
                                 simulated_ap::clientExperienceItems, f);
                     GatedReport(link, gen, true, last.underlay, ScaledPeriod(kPingReportEvery),
                                 simulated_ap::underlayGatewayItems, f);
                   },
                   {}});
  return table;
}

void SimulatedReports::FirmwareSequence(const std::string& version, SessionLink& link) {
  simulated_ap::emitFirmwareSequence(
      *gen_, link.Stop(), version,
      [&link](const base::OneShot&, const std::vector<json::Value>& items) { SendItems(link, items); },
      link.Log());
}

}  // namespace strandel::client

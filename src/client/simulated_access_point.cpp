#include "client/simulated_access_point.h"

#include "client/link.h"
#include "client/tasks/periods.h"
#include "simulated_ap/events.h"
#include "simulated_ap/wired_sources.h"
#include "switch_device/documents.h"
#include "telemetry/ingest.h"

namespace strandel::client {

namespace {

std::unique_ptr<simulated_ap::Generator> AccessPointGenerator(const config::Config& config,
                                                              const base::OneShot& end) {
  simulated_ap::GeneratorOptions gen;
  gen.wired = simulated_ap::AccessPointWiredSources(config, DeviceEnvUntil(end));
  return simulated_ap::NewGenerator(config, std::move(gen));
}

}  // namespace

SimulatedAccessPoint::SimulatedAccessPoint(const config::Config& config, const base::OneShot& end,
                                           std::chrono::steady_clock::time_point start)
    : config_(config), reports_(AccessPointGenerator(config, end)), start_(start) {}

std::vector<json::Value> SimulatedAccessPoint::ImmediateItems(int64_t uptime) {
  return simulated_ap::AccessPointImmediateItems(reports_.Generator(), uptime);
}

std::vector<PeriodicReport> SimulatedAccessPoint::PeriodicReports(SessionLink& link,
                                                                  const state::DeviceState& pushed) {
  std::vector<PeriodicReport> table;
  table.push_back({std::chrono::seconds(TelemetrySeconds(config_)), [this, &link] { sendTelemetry(link); },
                   [this] { return reports_.Generator().SlotDelay(); }});
  for (PeriodicReport& r : reports_.Table(link, pushed)) table.push_back(std::move(r));
  return table;
}

void SimulatedAccessPoint::sendTelemetry(SessionLink& link) {
  base::Logger& log = link.Log();
  const int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  simulated_ap::Generator& gen = reports_.Generator();
  const simulated_ap::ChurnEvent churn = gen.ChurnOnce();
  auto churnItems = simulated_ap::churnEventItems(gen, churn.delta, churn.mac, churn.bssid);
  if (!churnItems.empty()) SendItems(link, churnItems);

  // Sent alone and not through the send step: the telemetry document has its
  // own log lines.
  auto wire = telemetry::ToWireItem(gen.GenerateTelemetry(uptime));
  if (!wire) {
    log.Printf("❌ Failed to encode telemetry output: %s", wire.error().Message().c_str());
    return;
  }
  if (auto st = QueueOne(link, std::move(*wire)); !st) {
    log.Printf("❌ Failed to send telemetry: %s", st.error().Message().c_str());
    return;
  }
  log.Printf("📤 Sent telemetry (uptime: %llds)", static_cast<long long>(uptime));
}

const json::Object* SimulatedAccessPoint::PushedConfiguration(const json::Object&,
                                                              const state::Fields& fields) const {
  return fields.Configuration ? &*fields.Configuration : nullptr;
}

void SimulatedAccessPoint::FirmwareTarget(const std::string& version, SessionLink& link) {
  reports_.FirmwareSequence(version, link);
}

}  // namespace strandel::client

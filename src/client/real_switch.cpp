#include "client/real_switch.h"

#include "simulated_ap/events.h"
#include "simulated_ap/wired_sources.h"
#include "switch_device/documents.h"

namespace strandel::client {

RealSwitch::RealSwitch(const config::Config& config, const base::OneShot& end)
    : config_(config), env_(DeviceEnvUntil(end)), reports_(simulated_ap::NewGenerator(config)) {}

std::vector<json::Value> RealSwitch::ImmediateItems(int64_t uptime) {
  return simulated_ap::SwitchImmediateItems(config_, uptime,
                                            switch_device::SwitchImmediateDocuments(config_, env_));
}

std::vector<PeriodicReport> RealSwitch::PeriodicReports(SessionLink& link, const state::DeviceState& pushed) {
  // A switch reports through its own documents, never the access point's
  // telemetry.
  return reports_.Table(link, pushed);
}

const json::Object* RealSwitch::PushedConfiguration(const json::Object& push, const state::Fields&) const {
  return &push;
}

void RealSwitch::FirmwareTarget(const std::string& version, SessionLink& link) {
  reports_.FirmwareSequence(version, link);
}

}  // namespace strandel::client

#include "client/commands/push_state.h"

#include <algorithm>

#include "base/device.h"
#include "base/testing_time.h"
#include "executor/switch_config.h"
#include "pacing/pacing.h"
#include "telemetry/diff.h"
#include "telemetry/ingest.h"

namespace strandel::client {

namespace {

std::vector<std::string> DomainNames(const std::vector<state::Endpoint>& endpoints) {
  std::vector<std::string> hosts;
  for (const auto& e : endpoints) {
    if (!e.DomainName.empty()) hosts.push_back(e.DomainName);
  }
  return hosts;
}

}  // namespace

PushState::PushState(SessionLink& link, DeviceContext& device, DeviceSide& side)
    : link_(link),
      device_(device),
      side_(side),
      firmwareVersion_(device.config->AP.FirmwareVersion),
      upgrades_(
          *device.config, device.logger, link.Ended(),
          [](std::string_view mac, int32_t population) {
            return pacing::CalculateClientUpgradeDelay(mac, population);
          },
          [&link](const std::string& reason) { link.Reconnect(reason); },
          [](std::chrono::seconds delay) {
            return std::chrono::duration_cast<base::Clock::duration>(base::ScaledDelay(delay));
          }) {}

void PushState::Handle(const json::Object& data, bool hasData) {
  base::Logger& log = link_.Log();
  config::Config& config = *device_.config;
  const base::OneShot& stop = link_.Stop();
  if (!hasData) {
    log.Print("⚠️  Push state received with no data");
    return;
  }
  pushed_.Update(data);
  const state::Fields fields = pushed_.Snapshot();

  if (!fields.Endpoints.LoadBalancing.empty() || !fields.Endpoints.Failover.empty()) {
    config.SetDiscoveredEndpoints(DomainNames(fields.Endpoints.LoadBalancing),
                                  DomainNames(fields.Endpoints.Failover));
  }

  if (!fields.IntendedNode.empty()) {
    if (fields.IntendedNode != link_.Host()) {
      config.SetRebalanceTarget(fields.IntendedNode);
      // The rest of this push belongs to the session on the intended node.
      link_.Reconnect("rebalance to " + fields.IntendedNode);
      return;
    }
    config.SetRebalanceTarget("");
  }

  if (!fields.FirmwareVersion.empty() && fields.FirmwareVersion != firmwareVersion_) {
    side_.FirmwareTarget(fields.FirmwareVersion, link_);
    firmwareVersion_ = fields.FirmwareVersion;
  }

  if (config.Connection.ClientUpgradeReconnect && !fields.StrandelIntendedVersion.empty() &&
      fields.StrandelIntendedVersion != config.CurrentStrandelVersion()) {
    upgrades_.scheduleClientUpgrade(stop, fields.StrandelIntendedVersion, fields.DeployedAccessPointCount);
  }

  log.Print("✅ State updated from Vexlo");

  const json::Object* configuration = side_.PushedConfiguration(data, fields);
  if (configuration == nullptr) return;

  log.Print("📋 Configuration received from Vexlo");
  // A configuration is applied whole or not at all: one that arrives after
  // the stop is not begun, and one that has begun is finished even when the
  // session ends meanwhile (done_ then bounds the time the rest may take).
  if (stop.Fired() || link_.Ended().Fired()) {
    log.Print("⚠️  Configuration not applied: the session is ending");
    return;
  }
  executor::applyConfiguration(*configuration, device_.runner, base::DeviceRoot::FromEnvironment(), log,
                               &link_.Ended(), device_.guard);

  auto diff = telemetry::GenerateConfigurationDiff(lastConfig_ ? &*lastConfig_ : nullptr, configuration);
  if (!diff) return;
  const json::Object& item = diff->as_object();
  auto encoded = telemetry::compressAndEncodeOutput(item.if_contains("output"));
  if (!encoded) {
    log.Printf("❌ Failed to encode configuration_diff output: %s", encoded.error().Message().c_str());
    return;
  }
  json::Object wire;
  for (const char* key : {"command", "shell", "exit_code"}) {
    const json::Value* v = item.if_contains(key);
    wire[key] = v != nullptr ? *v : json::Value(nullptr);
  }
  wire["output"] = *encoded;
  if (auto st = QueueOne(link_, json::Value(std::move(wire))); !st) {
    // lastConfig_ stays, so the next push is compared with what the
    // controller last saw.
    log.Printf("❌ Failed to send configuration_diff: %s", st.error().Message().c_str());
    return;
  }
  lastConfig_ = *configuration;
  log.Print("📤 Sent configuration_diff");
}

}  // namespace strandel::client

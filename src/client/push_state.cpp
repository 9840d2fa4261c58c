#include "base/device.h"
#include "client/client.h"
#include "client/switch_config.h"
#include "safeapply/safeapply.h"
#include "telemetry/diff.h"
#include "telemetry/firmware.h"
#include "telemetry/ingest.h"

namespace strandel::client {

namespace {

std::vector<std::string> domainNames(const std::vector<state::Endpoint>& endpoints) {
  std::vector<std::string> hosts;
  for (const auto& e : endpoints) {
    if (!e.DomainName.empty()) hosts.push_back(e.DomainName);
  }
  return hosts;
}

}  // namespace

void Client::emitFirmwareSequence(const base::OneShot& stop, const std::string& version) {
  telemetry::emitFirmwareSequence(
      *telemetryGen_, stop, version,
      [this](const base::OneShot& s, std::vector<json::Value> items) { sendGeneratedItems(s, std::move(items)); },
      logger_);
}

// Runs on the reader thread; firmwareVersion_ and lastConfig_ are only
// touched here. Nothing from the pushed data goes into a log line: it may
// carry password hashes and RADIUS secrets.
void Client::handlePushState(const base::OneShot& stop, const json::Object& data, bool hasData) {
  if (!hasData) {
    logger_.Print("⚠️  Push state received with no data");
    return;
  }
  deviceState_.Update(data);
  const state::Fields fields = deviceState_.Snapshot();

  if (!fields.Endpoints.LoadBalancing.empty() || !fields.Endpoints.Failover.empty()) {
    config_->SetDiscoveredEndpoints(domainNames(fields.Endpoints.LoadBalancing),
                                    domainNames(fields.Endpoints.Failover));
  }

  if (!fields.IntendedNode.empty()) {
    if (fields.IntendedNode != connectedHost()) {
      config_->SetRebalanceTarget(fields.IntendedNode);
      // The rest of this push belongs to the session on the intended node.
      triggerReconnect("rebalance to " + fields.IntendedNode);
      return;
    }
    config_->SetRebalanceTarget("");
  }

  if (!fields.FirmwareVersion.empty() && fields.FirmwareVersion != firmwareVersion_) {
    emitFirmwareSequence(stop, fields.FirmwareVersion);
    firmwareVersion_ = fields.FirmwareVersion;
  }

  if (config_->Simulation.ClientUpgradeReconnect && !fields.StrandelIntendedVersion.empty() &&
      fields.StrandelIntendedVersion != config_->CurrentStrandelVersion()) {
    upgrades_.scheduleClientUpgrade(stop, fields.StrandelIntendedVersion, fields.DeployedAccessPointCount);
  }

  logger_.Print("✅ State updated from Vexlo");

  // A switch is configured by the push as a whole; other devices by its
  // "configuration" object.
  const json::Object* configuration = nullptr;
  if (config_->AP.DeviceType == "switch") {
    configuration = &data;
  } else if (fields.Configuration) {
    configuration = &*fields.Configuration;
  } else {
    return;
  }

  logger_.Print("📋 Configuration received from Vexlo");
  // A configuration is applied whole or not at all: one that arrives after
  // the stop is not begun, and one that has begun is finished even when the
  // session ends meanwhile (done_ then bounds the time the rest may take).
  if (stop.Fired() || done_.Fired()) {
    logger_.Print("⚠️  Configuration not applied: the session is ending");
    return;
  }
  applyConfiguration(*configuration, runner_, base::DeviceRoot::FromEnvironment(), logger_, &done_, guard_);

  auto diff = telemetry::GenerateConfigurationDiff(lastConfig_ ? &*lastConfig_ : nullptr, configuration);
  if (!diff) return;
  const json::Object& item = diff->as_object();
  auto encoded = telemetry::compressAndEncodeOutput(item.if_contains("output"));
  if (!encoded) {
    logger_.Printf("❌ Failed to encode configuration_diff output: %s", encoded.error().Message().c_str());
    return;
  }
  json::Object wire;
  for (const char* key : {"command", "shell", "exit_code"}) {
    const json::Value* v = item.if_contains(key);
    wire[key] = v != nullptr ? *v : json::Value(nullptr);
  }
  wire["output"] = std::move(*encoded);
  if (auto st = SendBatchIngest(stop, {json::Value(std::move(wire))}); !st) {
    // lastConfig_ stays, so the next push is compared with what the
    // controller last saw.
    logger_.Printf("❌ Failed to send configuration_diff: %s", st.error().Message().c_str());
    return;
  }
  lastConfig_ = *configuration;
  logger_.Print("📤 Sent configuration_diff");
}

void Client::reportRollback(const base::OneShot& stop) {
  if (guard_ == nullptr) return;
  std::optional<safeapply::Report> report = guard_->UnreportedRollback();
  if (!report) return;
  json::Object out;
  json::Array packages;
  for (const std::string& p : report->packages) packages.emplace_back(p);
  out["packages"] = std::move(packages);
  out["reason"] = report->reason;
  out["rolled_back_at"] = telemetry::formatRFC3339UTC(report->rolledBackAtMs / 1000);
  out["source"] = report->source;
  json::Value item = telemetry::MakeItem("configuration_rollback", "strandel", 1, json::Value(std::move(out)));
  auto wire = telemetry::ToWireItem(item);
  if (!wire) {
    logger_.Printf("❌ Failed to encode configuration_rollback output: %s", wire.error().Message().c_str());
    return;
  }
  if (auto st = SendBatchIngest(stop, {std::move(*wire)}); !st) {
    // Kept on disk: the next session tries again.
    logger_.Printf("❌ Failed to send configuration_rollback: %s", st.error().Message().c_str());
    return;
  }
  guard_->ClearReport();
  logger_.Printf("📤 Sent configuration_rollback (%zu package(s) restored after an unconfirmed change)",
                 report->packages.size());
}

}  // namespace strandel::client

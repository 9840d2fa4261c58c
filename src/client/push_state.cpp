#include <algorithm>

#include "base/device.h"
#include "client/client.h"
#include "executor/switch_config.h"
#include "safeapply/safeapply.h"
#include "simulated_ap/firmware.h"
#include "telemetry/diff.h"
#include "telemetry/ingest.h"
#include "telemetry/utc_time.h"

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
  simulated_ap::emitFirmwareSequence(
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
  executor::applyConfiguration(*configuration, runner_, base::DeviceRoot::FromEnvironment(), logger_, &done_, guard_);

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

void Client::listenForRollbacks(bool on) {
  if (guard_ == nullptr) return;
  if (!on) {
    // Once this returns the guard no longer calls into this client.
    guard_->SetRollbackListener({});
    return;
  }
  guard_->SetRollbackListener([this] {
    rollbackDue_.store(true);
    waker_.Notify();
  });
}

void Client::clearWrittenRollbacks() {
  std::vector<safeapply::Report> written;
  {
    std::lock_guard lock(rollbackMu_);
    written.swap(rollbacksWritten_);
  }
  if (!written.empty()) guard_->ClearReports(written);
}

void Client::reportRollback(const base::OneShot& stop) {
  if (guard_ == nullptr) return;
  std::vector<safeapply::Report> reports = guard_->UnreportedRollbacks();
  {
    std::lock_guard lock(rollbackMu_);
    std::erase_if(reports, [this](const safeapply::Report& r) {
      return std::find(rollbacksQueued_.begin(), rollbacksQueued_.end(), r) != rollbacksQueued_.end();
    });
  }
  std::vector<json::Value> items;
  std::vector<safeapply::Report> sending;
  for (safeapply::Report& report : reports) {
    json::Object out;
    json::Array packages;
    for (const std::string& p : report.packages) packages.emplace_back(p);
    out["packages"] = std::move(packages);
    out["reason"] = report.reason;
    out["rolled_back_at"] = telemetry::formatRFC3339UTC(report.rolledBackAtMs / 1000);
    out["source"] = report.source;
    json::Value item = telemetry::MakeItem("configuration_rollback", "strandel", 1, json::Value(std::move(out)));
    auto wire = telemetry::ToWireItem(item);
    if (!wire) {
      logger_.Printf("❌ Failed to encode configuration_rollback output: %s", wire.error().Message().c_str());
      continue;
    }
    items.push_back(std::move(*wire));
    sending.push_back(std::move(report));
  }
  if (items.empty()) return;
  {
    std::lock_guard lock(rollbackMu_);
    rollbacksQueued_.insert(rollbacksQueued_.end(), sending.begin(), sending.end());
  }
  // The reports leave the disk only once their frame is on the connection:
  // a session that ends before that leaves them for the next one. The
  // writer only notes it; the file is rewritten off its thread, since the
  // guard may be busy restoring another change.
  auto written = [this, sending] {
    for (const safeapply::Report& r : sending) {
      logger_.Printf("📤 Sent configuration_rollback (%zu package(s) restored after an unconfirmed change)",
                     r.packages.size());
    }
    {
      std::lock_guard lock(rollbackMu_);
      rollbacksWritten_.insert(rollbacksWritten_.end(), sending.begin(), sending.end());
    }
    waker_.Notify();
  };
  if (auto st = SendBatchIngest(stop, items, std::move(written)); !st) {
    // Kept on disk: the next session tries again.
    logger_.Printf("❌ Failed to send configuration_rollback: %s", st.error().Message().c_str());
    std::lock_guard lock(rollbackMu_);
    std::erase_if(rollbacksQueued_, [&sending](const safeapply::Report& r) {
      return std::find(sending.begin(), sending.end(), r) != sending.end();
    });
  }
}

}  // namespace strandel::client

// What the session reports: the send step every producer of ingest items goes
// through, the periodic telemetry document and the batch sent once after the
// subscription.

#include <chrono>

#include "base/format.h"
#include "client/client.h"
#include "simulated_ap/events.h"
#include "simulated_ap/wired_sources.h"
#include "switch_device/documents.h"
#include "telemetry/ingest.h"

namespace strandel::client {

namespace {

std::string CommandText(const json::Value& item) {
  const json::Object* obj = item.if_object();
  if (obj == nullptr) return "<nil>";
  auto it = obj->find("command");
  return it != obj->end() ? base::FormatValue(it->value()) : "<nil>";
}

int64_t SessionUptime(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void Client::sendGeneratedItems(const base::OneShot& stop, std::vector<json::Value> items) {
  telemetry::EncodedBatch batch = telemetry::EncodeItems(items, [this](const json::Value& item, const base::Error& err) {
    logger_.Printf("Failed to encode %s output: %s", CommandText(item).c_str(), err.Message().c_str());
  });
  if (batch.items.empty()) return;
  if (auto st = SendBatchIngest(stop, batch.items); !st) {
    logger_.Printf("Failed to send batch: %s", st.error().Message().c_str());
    return;
  }
  logger_.Printf("Sent batch of %d ingests [%s]", static_cast<int>(batch.items.size()),
                 telemetry::JoinNames(batch.names).c_str());
}

void Client::sendTelemetry(const base::OneShot& stop) {
  // Switches report through their own documents, never the access point's.
  if (config_->AP.DeviceType == "switch") return;
  const int64_t uptime = SessionUptime(startTime_);

  simulated_ap::Generator& gen = *telemetryGen_;
  const simulated_ap::ChurnEvent churn = gen.ChurnOnce();
  auto churnItems = simulated_ap::churnEventItems(gen, churn.delta, churn.mac, churn.bssid);
  if (!churnItems.empty()) sendGeneratedItems(stop, std::move(churnItems));

  // Sent alone and not through the send step: the telemetry document has its
  // own log lines.
  auto wire = telemetry::ToWireItem(gen.GenerateTelemetry(uptime));
  if (!wire) {
    logger_.Printf("❌ Failed to encode telemetry output: %s", wire.error().Message().c_str());
    return;
  }
  if (auto st = SendBatchIngest(stop, {std::move(*wire)}); !st) {
    logger_.Printf("❌ Failed to send telemetry: %s", st.error().Message().c_str());
    return;
  }
  logger_.Printf("📤 Sent telemetry (uptime: %llds)", static_cast<long long>(uptime));
}

void Client::sendImmediateIngests(const base::OneShot& stop) {
  const int64_t uptime = SessionUptime(startTime_);
  const config::Config& config = *config_;
  auto items = simulated_ap::immediateIngestItems(*telemetryGen_, uptime, [this, &config] {
    return switch_device::SwitchImmediateDocuments(config, deviceEnv());
  });
  telemetry::EncodedBatch batch = telemetry::EncodeItems(items, [this](const json::Value&, const base::Error& err) {
    logger_.Printf("Failed to encode immediate ingest: %s", err.Message().c_str());
  });
  // Exactly one batch per session, even when every item was left out.
  if (auto st = SendBatchIngest(stop, batch.items); !st) {
    logger_.Printf("Failed to send immediate ingests: %s", st.error().Message().c_str());
    return;
  }
  logger_.Printf("Sent %d immediate ingests after subscription [%s]", static_cast<int>(batch.items.size()),
                 telemetry::JoinNames(batch.names).c_str());
}

}  // namespace strandel::client

#pragma once

// The simulated access point: its telemetry document and simulated client
// churn every telemetry period (in the device's send slot), the generator's
// reports, the simulated firmware upgrade, and its push's "configuration"
// object.

#include <memory>

#include "client/device_side.h"
#include "client/reports.h"
#include "config/config.h"

namespace strandel::client {

class SimulatedAccessPoint final : public DeviceSide {
 public:
  SimulatedAccessPoint(const config::Config& config, const base::OneShot& end,
                       std::chrono::steady_clock::time_point start);

  std::vector<json::Value> ImmediateItems(int64_t uptime) override;
  std::vector<PeriodicReport> PeriodicReports(SessionLink& link, const state::DeviceState& pushed) override;
  const json::Object* PushedConfiguration(const json::Object& push,
                                          const state::Fields& fields) const override;
  void FirmwareTarget(const std::string& version, SessionLink& link) override;

 private:
  // The telemetry period's report: churn events, then the document.
  void sendTelemetry(SessionLink& link);

  const config::Config& config_;
  SimulatedReports reports_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace strandel::client

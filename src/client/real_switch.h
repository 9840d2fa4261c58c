#pragma once

// A real switch: its own documents (system info, version sync, ports) after
// the subscription, no access-point telemetry, and the pushed state as a
// whole configures it.

#include "client/device_side.h"
#include "client/reports.h"
#include "config/config.h"
#include "switch_device/env.h"

namespace strandel::client {

class RealSwitch final : public DeviceSide {
 public:
  RealSwitch(const config::Config& config, const base::OneShot& end);

  std::vector<json::Value> ImmediateItems(int64_t uptime) override;
  std::vector<PeriodicReport> PeriodicReports(SessionLink& link, const state::DeviceState& pushed) override;
  const json::Object* PushedConfiguration(const json::Object& push,
                                          const state::Fields& fields) const override;
  void FirmwareTarget(const std::string& version, SessionLink& link) override;

 private:
  const config::Config& config_;
  switch_device::SwitchEnv env_;
  SimulatedReports reports_;
};

}  // namespace strandel::client

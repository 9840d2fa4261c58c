#include "client/device_side.h"

#include "client/device_context.h"
#include "client/real_switch.h"
#include "client/simulated_access_point.h"
#include "config/device_kind.h"

namespace strandel::client {

switch_device::SwitchEnv DeviceEnvUntil(const base::OneShot& end) {
  switch_device::SwitchEnv env = switch_device::SwitchEnv::FromEnvironment();
  env.stop = &end;
  return env;
}

std::unique_ptr<DeviceSide> MakeDeviceSide(const DeviceContext& device, const base::OneShot& end,
                                           std::chrono::steady_clock::time_point start) {
  if (config::KindOfDeviceType(device.config->AP.DeviceType) == config::DeviceKind::kSwitch) {
    return std::make_unique<RealSwitch>(*device.config, end);
  }
  return std::make_unique<SimulatedAccessPoint>(*device.config, end, start);
}

}  // namespace strandel::client

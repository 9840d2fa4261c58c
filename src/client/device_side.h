#pragma once

// Where a real switch and a simulated access point part ways, decided once
// per device: what the report after the subscription holds, which reports
// go out periodically, which part of a pushed state configures the device,
// and what a pushed firmware version sets off. The session and its tasks
// never ask which kind of device they serve.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "state/state.h"
#include "switch_device/env.h"

namespace strandel::client {

class DeviceContext;
class SessionLink;

// One periodic report of a device: due every `period` (shortened by the
// test time scale), first one period after the session began, and sent
// then, or `slot()` later when given (a fleet's devices spread their sends
// over the minute that way).
struct PeriodicReport {
  std::chrono::seconds period;
  std::function<void()> send;
  std::function<std::chrono::milliseconds()> slot;
};

class DeviceSide {
 public:
  virtual ~DeviceSide() = default;

  // The items of the report sent once after the subscription; `uptime` is
  // the session's age in seconds.
  virtual std::vector<json::Value> ImmediateItems(int64_t uptime) = 0;
  // The device's periodic reports (besides the session's keepalive), sent
  // through `link`; `pushed` is the state the controller pushed last.
  virtual std::vector<PeriodicReport> PeriodicReports(SessionLink& link,
                                                      const state::DeviceState& pushed) = 0;
  // The object of a pushed state that configures the device; null when the
  // push configures nothing.
  virtual const json::Object* PushedConfiguration(const json::Object& push,
                                                  const state::Fields& fields) const = 0;
  // A pushed firmware version other than the running one.
  virtual void FirmwareTarget(const std::string& version, SessionLink& link) = 0;
};

// The device's own environment (device root, tools on PATH) whose tools
// are killed when `end` fires.
switch_device::SwitchEnv DeviceEnvUntil(const base::OneShot& end);

// The side for the device's kind. The tools it runs are killed when `end`
// fires; `end` must outlive the side. Uptimes count from `start`.
std::unique_ptr<DeviceSide> MakeDeviceSide(const DeviceContext& device, const base::OneShot& end,
                                           std::chrono::steady_clock::time_point start);

}  // namespace strandel::client

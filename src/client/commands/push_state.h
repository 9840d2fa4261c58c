#pragma once

// The "push_state" handler: takes the pushed state over and acts on it
// (controller endpoints, rebalance, firmware version, agent upgrade, the
// device's configuration and its diff). Runs on the session's reader
// thread; nothing from the pushed data goes into a log line, since it may
// carry password hashes and RADIUS secrets.

#include <optional>
#include <string>

#include "base/json.h"
#include "client/commands/upgrade_schedule.h"
#include "client/device_context.h"
#include "client/device_side.h"
#include "client/link.h"
#include "state/state.h"

namespace strandel::client {

class PushState {
 public:
  PushState(SessionLink& link, DeviceContext& device, DeviceSide& side);
  PushState(const PushState&) = delete;
  PushState& operator=(const PushState&) = delete;

  // `hasData` is false when the command carried no data object.
  void Handle(const json::Object& data, bool hasData);
  // What the controller pushed last (read by the periodic reports).
  const state::DeviceState& Pushed() const { return pushed_; }

 private:
  SessionLink& link_;
  DeviceContext& device_;
  DeviceSide& side_;
  state::DeviceState pushed_;
  std::string firmwareVersion_;
  // The configuration last reported in a "configuration_diff".
  std::optional<json::Object> lastConfig_;
  UpgradeScheduler upgrades_;
};

}  // namespace strandel::client

#pragma once

// Connects the access point's telemetry document to the switch collectors:
// the device's own ports and wired clients, with the simulated ports as
// fallback.

#include "base/json.h"
#include "config/config.h"
#include "simulated_ap/population.h"
#include "switch_device/env.h"

namespace strandel::simulated_ap {

// Reads through env on every document; config must outlive the result.
WiredSources SystemWiredSources(const config::Config& config, switch_device::SwitchEnv env);
WiredSources SystemWiredSources(const config::Config& config);

// The sources of an access point's telemetry document: on a board, the
// device's ports and wired clients (simulated ports and the fixed clients
// when it has none); on a simulated device, the simulated ports and the
// fixed clients without looking at the host. Decided once, here
// (switch_device::HasDeviceCollectors).
WiredSources AccessPointWiredSources(const config::Config& config, switch_device::SwitchEnv env);

}  // namespace strandel::simulated_ap

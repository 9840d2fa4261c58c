#pragma once

// Where the access point's telemetry document takes its ports and wired
// clients from: the device's own collectors on a board (with the simulated
// ports as fallback), the simulated ports and the fixed wired clients
// elsewhere.

#include <functional>

#include "base/json.h"
#include "config/config.h"
#include "simulated_ap/builders.h"
#include "switch_device/env.h"

namespace strandel::simulated_ap {

// Empty functions count as "found nothing", which selects the next fallback:
// collectPorts, then mockPorts, then an empty port list; collectClients,
// then the three fixed wired clients.
struct WiredSources {
  std::function<PortsSection()> collectPorts;   // switch_device::CollectSystemPorts
  std::function<PortsText()> mockPorts;         // GenerateMockPorts(config), written
  std::function<json::Array()> collectClients;  // switch_device::CollectSystemClients
};

// What one document reports, each section from the first source that found
// something, in the order above.
WiredSections ReadWiredSources(const WiredSources& sources);

// Reads through env on every document.
WiredSources SystemWiredSources(const config::Config& config, switch_device::SwitchEnv env);
WiredSources SystemWiredSources(const config::Config& config);

// The sources of an access point's telemetry document: on a board, the
// device's ports and wired clients (simulated ports and the fixed clients
// when it has none); on a simulated device, the simulated ports and the
// fixed clients without looking at the host. Decided once, here
// (switch_device::HasDeviceCollectors).
WiredSources AccessPointWiredSources(const config::Config& config, switch_device::SwitchEnv env);

}  // namespace strandel::simulated_ap

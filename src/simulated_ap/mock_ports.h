#pragma once

// The simulated front ports of the access point, reported when the device
// has none of its own: the uplink eth0 and eight LAN ports (ten for a switch
// model), with eth0 and lan1 to lan4 up.

#include "config/config.h"
#include "switch_device/ports.h"

namespace strandel::simulated_ap {

// Simulated ports for the configured model ("ap" "model").
switch_device::PortCollection GenerateMockPorts(const config::Config& cfg);

}  // namespace strandel::simulated_ap

#pragma once

// Connects the telemetry generator and the immediate batch to the switch
// collectors: the device's own ports and wired clients, with the simulated
// ports as fallback, and the three switch snapshot documents.

#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "telemetry/generator.h"
#include "telemetry/switch_env.h"

namespace strandel::telemetry {

// Reads through env on every document; config must outlive the result.
WiredSources SystemWiredSources(const config::Config& config, SwitchEnv env);
WiredSources SystemWiredSources(const config::Config& config);

// True when env.root is an OpenWrt board (it has /etc/board.json, the file
// that also tells identity discovery a real device from a simulated one).
// Elsewhere, a development machine above all, /sys/class/net and
// /proc/net/arp describe the host, not a device: its interfaces and ARP
// neighbours must not show up as the access point's ports and wired clients.
bool HasDeviceCollectors(const SwitchEnv& env);

// The sources of an access point's telemetry document: on a board, the
// device's ports and wired clients (simulated ports and the fixed clients
// when it has none); on a simulated device, the simulated ports and the
// fixed clients without looking at the host. Decided once, here.
WiredSources AccessPointWiredSources(const config::Config& config, SwitchEnv env);

// System info, version sync and ports snapshot, in this order.
std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config, const SwitchEnv& env);
std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config);

}  // namespace strandel::telemetry

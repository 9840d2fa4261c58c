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

// System info, version sync and ports snapshot, in this order.
std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config, const SwitchEnv& env);
std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config);

}  // namespace strandel::telemetry

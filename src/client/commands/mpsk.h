#pragma once

// Server commands that are only summarised in the log (multi-PSK updates,
// LED control, neighbour lists) and the routing of command types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"

namespace strandel::client {

struct MpskSummary {
  std::string SSID;
  bool fullSync = false;
  int64_t entries = 0;        // length of "entries", whatever its elements
  int64_t distinctVlans = 0;  // distinct numeric "vlan-id" values, truncated
};

// Reads a mpsk_update data object; a missing key or a value of another JSON
// type reads as the empty value.
MpskSummary parseMpskUpdate(const json::Object& data);

// "Received mpsk_update (full_sync|incremental) for SSID "<ssid>": N entries,
// M distinct vlan(s)", the SSID quoted with escapes.
std::string MpskUpdateLine(const MpskSummary& summary);

// Logs the summary; nothing is applied and nothing is sent back.
void handleMpskUpdate(const json::Object& data, base::Logger& log);

}  // namespace strandel::client

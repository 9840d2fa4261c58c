// Feeds one input to every parser of switch tool output (bridge forwarding
// database, ARP table, ubus device status and sessions, lldpcli json0,
// release files) and writes what they produce, so a crash, a sanitizer
// report or an unbounded result in any of them shows up.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "qualification/qualification.h"
#include "telemetry/clients.h"
#include "telemetry/ports.h"
#include "telemetry/switch_docs.h"
#include "telemetry/switch_env.h"

using namespace strandel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto fdb = telemetry::parseBridgeFDB(text);
  const auto arp = telemetry::parseARPTable(text);
  const auto sessions = telemetry::parseLockwickSessions(text);
  const auto clients = telemetry::joinClients(fdb, arp, sessions);
  if (clients.size() > fdb.size() + arp.size()) __builtin_trap();
  for (const auto& c : clients) {
    if (c.MAC.size() != 17) __builtin_trap();
  }
  (void)json::Write(telemetry::ClientsToJSON(clients));

  if (auto st = telemetry::parseUbusNetworkDeviceStatus(text)) (void)json::Write(*st);
  const auto status = telemetry::parseUbusDeviceStatus(text);
  const auto neighbours = telemetry::parseLLDPNeighbors(text);
  std::vector<telemetry::SwitchPortEntry> entries;
  for (const auto& [name, st] : status) {
    telemetry::SwitchPortEntry e;
    e.Name = name;
    e.Speed = st.Speed;
    e.SpeedDuplex = st.Speed;
    e.RxBytes = st.Statistics.RxBytes;
    if (auto it = neighbours.find(name); it != neighbours.end()) e.LLDPNeighbor = it->second;
    entries.push_back(std::move(e));
  }
  (void)json::Write(telemetry::switchPortsJSON(entries));

  auto names = telemetry::portCandidatesFromUbus(text);
  std::sort(names.begin(), names.end(), telemetry::sortPortNames);
  (void)telemetry::parseOpenWrtRelease(text);
  (void)telemetry::extractTrailingInt(text);
  (void)telemetry::isMulticastMAC(text);
  (void)telemetry::switchio::parseDecimal(text);
  for (std::string_view line : base::Lines(text.substr(0, 4096))) {
    (void)qualification::parseMemLine(line);
  }
  return 0;
}

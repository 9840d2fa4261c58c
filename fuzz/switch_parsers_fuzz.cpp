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
#include "switch_device/clients.h"
#include "switch_device/documents.h"
#include "switch_device/env.h"
#include "switch_device/ports.h"

using namespace strandel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto fdb = switch_device::ParseBridgeFDB(text);
  const auto arp = switch_device::ParseARPTable(text);
  const auto sessions = switch_device::ParseLockwickSessions(text);
  const auto clients = switch_device::JoinClients(fdb, arp, sessions);
  if (clients.size() > fdb.size() + arp.size()) __builtin_trap();
  for (const auto& c : clients) {
    if (c.MAC.size() != 17) __builtin_trap();
  }
  (void)json::Write(switch_device::ClientsToJSON(clients));

  if (auto st = switch_device::ParseUbusNetworkDeviceStatus(text)) (void)json::Write(*st);
  const auto status = switch_device::ParseUbusDeviceStatus(text);
  const auto neighbours = switch_device::ParseLLDPNeighbors(text);
  std::vector<switch_device::SwitchPortEntry> entries;
  for (const auto& [name, st] : status) {
    switch_device::SwitchPortEntry e;
    e.Name = name;
    e.Speed = st.Speed;
    e.SpeedDuplex = st.Speed;
    e.RxBytes = st.Statistics.RxBytes;
    if (auto it = neighbours.find(name); it != neighbours.end()) e.LLDPNeighbor = it->second;
    entries.push_back(std::move(e));
  }
  (void)json::Write(switch_device::SwitchPortsJSON(entries));

  auto names = switch_device::PortCandidatesFromUbus(text);
  std::sort(names.begin(), names.end(), switch_device::sortPortNames);
  (void)switch_device::ParseOpenWrtRelease(text);
  (void)switch_device::extractTrailingInt(text);
  (void)switch_device::isMulticastMAC(text);
  (void)switch_device::switchio::ParseDecimal(text);
  for (std::string_view line : base::Lines(text.substr(0, 4096))) {
    (void)qualification::parseMemLine(line);
  }
  return 0;
}

#pragma once

// The three items a switch sends once per session: system information,
// software version and a snapshot of its front ports with LLDP neighbours.
// Each builder returns a generated ingest item {"command","exit_code",
// "output","shell"} and never fails; unreadable sources give defaults.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "switch_device/env.h"

namespace strandel::switch_device {

struct LLDPNeighbor {
  std::string ChassisID;
  std::string ChassisIDSubtype;
  std::string SysName;
  std::string SysDesc;
  std::string PortID;
  std::string PortIDSubtype;
  std::string PortDesc;
  std::string ManAddr;
};

struct SwitchPortEntry {
  std::string Name;
  std::string IfIndex;      // empty when not available
  std::string AdminStatus;  // "up" or "down"
  std::string OperStatus;   // "up" or "down"
  std::string Speed;        // Mbit/s as text, "-1" when not available
  std::string SpeedDuplex;  // as the device status reports it ("1000F"), or empty
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  int64_t RxErrors = 0;
  int64_t TxErrors = 0;
  std::optional<switch_device::LLDPNeighbor> LLDPNeighbor;
};

struct UbusDeviceStatistics {
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  int64_t RxErrors = 0;
  int64_t TxErrors = 0;
};

struct UbusDeviceStatus {
  bool Up = false;
  bool Carrier = false;
  std::string Speed;
  UbusDeviceStatistics Statistics;
};

// Item builders. The configuration supplies "ap" "model", "manufacturer"
// and "firmware_version" and the agent's own version.
json::Value GetSwitchSystemInfo(const config::Config& cfg);
json::Value GetSwitchSystemInfo(const config::Config& cfg, const SwitchEnv& env);
json::Value GetSwitchVersionSync(const config::Config& cfg);
json::Value GetSwitchVersionSync(const config::Config& cfg, const SwitchEnv& env);
json::Value GetSwitchPortsSnapshot();
json::Value GetSwitchPortsSnapshot(const SwitchEnv& env);

// The three items above that open a switch's immediate batch: system info,
// version sync and ports snapshot, in this order.
std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config, const SwitchEnv& env);
std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config);

// The "ports" list of the snapshot for the given entries.
json::Value SwitchPortsJSON(const std::vector<SwitchPortEntry>& entries);

// Readers.
std::string readSysFile(const SwitchEnv& env, std::string_view devicePath);
std::string readSysModel(const SwitchEnv& env);
std::string readSysVersion(const SwitchEnv& env);
std::map<std::string, UbusDeviceStatus> queryUbusDeviceStatus(const SwitchEnv& env);
std::vector<SwitchPortEntry> collectSwitchPortEntries(const SwitchEnv& env);
std::vector<std::string> getLANPortNames(const SwitchEnv& env);
std::map<std::string, LLDPNeighbor> queryLLDPNeighbors(const SwitchEnv& env);
std::vector<SwitchPortEntry> generateDefaultSimulatedPorts();

// Natural order of port names: by trailing number, then by bytes.
bool sortPortNames(const std::string& a, const std::string& b);
// The last run of digits of a name (lan12 -> 12, port3a -> 3); 0 without one.
int64_t extractTrailingInt(std::string_view name);

// Parsers of tool and file text, usable without running anything.
std::map<std::string, UbusDeviceStatus> ParseUbusDeviceStatus(std::string_view text);
std::map<std::string, LLDPNeighbor> ParseLLDPNeighbors(std::string_view text);
// Candidate names from the device-status text: members of the bridge
// "switch" first, then every device name.
std::vector<std::string> PortCandidatesFromUbus(std::string_view text);
// The version from an openwrt_release text, or nothing when no line decides.
std::optional<std::string> ParseOpenWrtRelease(std::string_view text);
// From a decoded /etc/board.json: the "model" "name", else its "id" ("" when
// neither is a non-empty text), and the texts listed under "network" "lan"
// "ports" (other elements skipped).
std::string BoardModelName(const json::Object& board);
std::vector<std::string> BoardLANPorts(const json::Object& board);

}  // namespace strandel::switch_device

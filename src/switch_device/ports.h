#pragma once

// The port section of the telemetry document: the switch's front ports read
// from the kernel and refined by the network daemon's device status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "switch_device/env.h"

namespace strandel::switch_device {

struct PortStats {
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  int64_t RxPackets = 0;
  int64_t TxPackets = 0;
  int64_t RxErrors = 0;
  int64_t TxErrors = 0;
  int64_t RxDrops = 0;
  int64_t TxDrops = 0;
};

struct PortInfo {
  std::string Name;
  std::string Link;   // "up" or "down"
  int Carrier = 0;    // 1 when the link is up
  int64_t Speed = 0;  // Mbit/s
  std::string Duplex;
  int64_t PVID = 1;
  std::string PortType;  // "upstream" or "downstream"
  bool AuthStatus = false;
  PortStats Counters;
};

// The list for "ports" and the object for "link-state". linkState is null
// when the interface directory could not be listed.
struct PortCollection {
  std::vector<PortInfo> Ports;
  json::Value linkState;
};

// Record forms, fields in declared order.
json::Value ToJSON(const PortStats& s);
json::Value ToJSON(const PortInfo& p);
json::Array PortsToJSON(const std::vector<PortInfo>& ports);

PortCollection CollectSystemPorts();
PortCollection CollectSystemPorts(const SwitchEnv& env);

// Counters of one interface; `dir` is a device path such as /sys/class/net/lan1.
PortStats readSysfsPortStats(const SwitchEnv& env, std::string_view dir);

// The device-status object keyed by device name, or nothing when ubus fails
// or prints something else than an object of objects.
std::optional<json::Object> queryUbusNetworkDeviceStatus(const SwitchEnv& env);
std::optional<json::Object> ParseUbusNetworkDeviceStatus(std::string_view text);

// The link-state object for a port list: {"downstream":{...},"upstream":{...}}
// keyed by upper-cased name, members in ascending key order.
json::Value BuildLinkState(const std::vector<PortInfo>& ports);

}  // namespace strandel::switch_device

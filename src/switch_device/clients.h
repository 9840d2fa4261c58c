#pragma once

// The wired client table of a switch: which MAC is behind which front port
// (bridge forwarding database), with which IPv4 address (ARP table), and
// whether the port-authentication service has authorised it. Every source
// is optional; a missing one only makes the table thinner.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "switch_device/env.h"

namespace strandel::switch_device {

struct ClientEntry {
  std::string MAC;  // lower case, 17 characters
  std::string Port;
  int64_t VLAN = 1;
  std::string IP;         // left out of the JSON when empty
  std::string AuthState;  // "authorized", "authenticated" or "none"
  bool AuthStatus = false;
};

struct fdbEntry {
  std::string MAC;
  std::string Port;
  int64_t VLAN = 1;
};

json::Value ToJSON(const ClientEntry& c);
json::Array ClientsToJSON(const std::vector<ClientEntry>& clients);

// Possibly empty; the caller substitutes its own entries then.
std::vector<ClientEntry> CollectSystemClients();
std::vector<ClientEntry> CollectSystemClients(const SwitchEnv& env);

std::vector<fdbEntry> readBridgeFDB(const SwitchEnv& env);
std::map<std::string, std::string> readARPTable(const SwitchEnv& env);  // MAC -> IP
std::set<std::string> queryLockwickSessions(const SwitchEnv& env);
bool isMulticastMAC(std::string_view mac);

// Parsers of the tools' and the kernel's text, usable without a device.
std::vector<fdbEntry> ParseBridgeFDB(std::string_view text);
std::map<std::string, std::string> ParseARPTable(std::string_view text);
std::set<std::string> ParseLockwickSessions(std::string_view text);

// Joins the three sources: forwarding entries first (the first line of a
// MAC decides its port and VLAN), then ARP-only clients on lan1, VLAN 1.
std::vector<ClientEntry> JoinClients(const std::vector<fdbEntry>& fdb,
                                     const std::map<std::string, std::string>& arp,
                                     const std::set<std::string>& authorized);

}  // namespace strandel::switch_device

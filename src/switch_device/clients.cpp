#include "switch_device/clients.h"

#include "base/text.h"

namespace strandel::switch_device {
namespace {

using namespace switchio;

constexpr size_t kMACLength = 17;  // aa:bb:cc:dd:ee:ff

}  // namespace

json::Value ToJSON(const ClientEntry& c) {
  json::Object o;
  o["mac"] = c.MAC;
  o["port"] = c.Port;
  o["vlan"] = c.VLAN;
  if (!c.IP.empty()) o["ip"] = c.IP;
  o["auth_state"] = c.AuthState;
  o["auth_status"] = c.AuthStatus;
  return o;
}

json::Array ClientsToJSON(const std::vector<ClientEntry>& clients) {
  json::Array a;
  a.reserve(clients.size());
  for (const auto& c : clients) a.push_back(ToJSON(c));
  return a;
}

bool isMulticastMAC(std::string_view mac) {
  const std::string_view first = mac.substr(0, mac.find(':'));
  if (first.empty()) return false;
  unsigned v = 0;
  for (char c : first) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * 16 + d;
    if (v > 0xff) return false;
  }
  return (v & 1u) != 0;
}

std::vector<fdbEntry> ParseBridgeFDB(std::string_view text) {
  std::vector<fdbEntry> out;
  for (std::string_view line : base::Lines(text)) {
    const auto f = base::Fields(line);
    if (f.size() < 3) continue;
    std::string mac = base::Lower(f[0]);
    if (mac.size() != kMACLength || mac.find(':') == std::string::npos || isMulticastMAC(mac)) continue;
    std::string_view port;
    int64_t vlan = 1;
    for (size_t i = 1; i < f.size(); ++i) {
      if (i + 1 >= f.size()) break;
      if (f[i] == "dev") {
        port = f[i + 1];
      } else if (f[i] == "vlan") {
        if (auto v = ParseDecimal(f[i + 1])) vlan = *v;
      }
    }
    // Only front ports carry clients; the CPU port, the bridge itself and
    // its VLAN devices are left out.
    if (!StartsWith(port, "lan")) continue;
    out.push_back(fdbEntry{std::move(mac), std::string(port), vlan});
  }
  return out;
}

std::vector<fdbEntry> readBridgeFDB(const SwitchEnv& env) {
  auto out = RunTool(env, {"bridge", "fdb", "show"}, kFDBOutputCap);
  if (!out) return {};
  std::string_view text = out->data;
  if (out->truncated) text = DropPartialLine(text);
  return ParseBridgeFDB(text);
}

std::map<std::string, std::string> ParseARPTable(std::string_view text) {
  std::map<std::string, std::string> out;
  bool header = true;
  for (std::string_view line : base::Lines(text)) {
    if (header) {
      header = false;
      continue;
    }
    const auto f = base::Fields(line);
    if (f.size() < 4) continue;
    std::string mac = base::Lower(f[3]);
    if (mac.size() != kMACLength || mac == "00:00:00:00:00:00") continue;
    out[std::move(mac)] = std::string(f[0]);
  }
  return out;
}

std::map<std::string, std::string> readARPTable(const SwitchEnv& env) {
  auto t = ReadDeviceFile(env, "/proc/net/arp", kTableFileCap);
  if (!t) return {};
  std::string_view text = t->data;
  if (t->truncated) text = DropPartialLine(text);
  return ParseARPTable(text);
}

std::set<std::string> ParseLockwickSessions(std::string_view text) {
  std::set<std::string> out;
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return out;
  const json::Array* sessions = ArrayMember(parsed->get_object(), "sessions");
  if (sessions == nullptr) return out;
  for (const auto& s : *sessions) {
    if (!s.is_object()) continue;
    std::string mac = StringMember(s.get_object(), "mac");
    if (!mac.empty()) out.insert(base::Lower(mac));
  }
  return out;
}

std::set<std::string> queryLockwickSessions(const SwitchEnv& env) {
  auto out = RunTool(env, {"ubus", "call", "lockwick", "sessions"}, kJSONOutputCap);
  if (!out || out->truncated) return {};
  return ParseLockwickSessions(out->data);
}

std::vector<ClientEntry> JoinClients(const std::vector<fdbEntry>& fdb,
                                     const std::map<std::string, std::string>& arp,
                                     const std::set<std::string>& authorized) {
  std::vector<ClientEntry> out;
  std::set<std::string> seen;
  for (const auto& e : fdb) {
    if (e.MAC.empty() || !seen.insert(e.MAC).second) continue;
    ClientEntry c;
    c.MAC = e.MAC;
    c.Port = e.Port;
    c.VLAN = e.VLAN;
    if (auto it = arp.find(e.MAC); it != arp.end()) c.IP = it->second;
    if (authorized.count(e.MAC) != 0) {
      c.AuthState = "authorized";
    } else if (!c.IP.empty()) {
      c.AuthState = "authenticated";
    } else {
      c.AuthState = "none";
    }
    c.AuthStatus = c.AuthState != "none";
    out.push_back(std::move(c));
  }
  // A host that talks to the switch itself but was not (yet) learnt on a
  // front port is still a wired client; its port is not known.
  for (const auto& [mac, ip] : arp) {
    if (!seen.insert(mac).second) continue;
    out.push_back(ClientEntry{mac, "lan1", 1, ip, "authenticated", true});
  }
  return out;
}

std::vector<ClientEntry> CollectSystemClients() { return CollectSystemClients(SwitchEnv::FromEnvironment()); }

std::vector<ClientEntry> CollectSystemClients(const SwitchEnv& env) {
  const auto arp = readARPTable(env);
  const auto authorized = queryLockwickSessions(env);
  const auto fdb = readBridgeFDB(env);
  return JoinClients(fdb, arp, authorized);
}

}  // namespace strandel::switch_device

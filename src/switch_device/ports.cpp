#include "switch_device/ports.h"

#include <array>

namespace strandel::switch_device {
namespace {

using namespace switchio;

int64_t ReadAttribute(const SwitchEnv& env, const std::string& path, int64_t fallback) {
  auto text = ReadTrimmed(env, path);
  if (!text) return fallback;
  auto v = ParseDecimal(*text);
  return v ? *v : fallback;
}

json::Value LinkStateEntry(const PortInfo& p) {
  // The daemon-side consumers of this map know the drop counters by their
  // kernel names, unlike the port records.
  json::Object counters;
  counters["rx_bytes"] = p.Counters.RxBytes;
  counters["rx_dropped"] = p.Counters.RxDrops;
  counters["rx_errors"] = p.Counters.RxErrors;
  counters["rx_packets"] = p.Counters.RxPackets;
  counters["tx_bytes"] = p.Counters.TxBytes;
  counters["tx_dropped"] = p.Counters.TxDrops;
  counters["tx_errors"] = p.Counters.TxErrors;
  counters["tx_packets"] = p.Counters.TxPackets;
  json::Object e;
  e["carrier"] = p.Carrier;
  e["counters"] = std::move(counters);
  e["duplex"] = p.Duplex;
  e["pvid"] = p.PVID;
  e["speed"] = p.Speed;
  return e;
}

}  // namespace

json::Value ToJSON(const PortStats& s) {
  json::Object o;
  o["rx_bytes"] = s.RxBytes;
  o["tx_bytes"] = s.TxBytes;
  o["rx_packets"] = s.RxPackets;
  o["tx_packets"] = s.TxPackets;
  o["rx_errors"] = s.RxErrors;
  o["tx_errors"] = s.TxErrors;
  o["rx_drops"] = s.RxDrops;
  o["tx_drops"] = s.TxDrops;
  return o;
}

json::Value ToJSON(const PortInfo& p) {
  json::Object o;
  o["name"] = p.Name;
  o["link"] = p.Link;
  o["carrier"] = p.Carrier;
  o["speed"] = p.Speed;
  o["duplex"] = p.Duplex;
  o["pvid"] = p.PVID;
  o["port_type"] = p.PortType;
  o["auth_status"] = p.AuthStatus;
  o["counters"] = ToJSON(p.Counters);
  return o;
}

json::Array PortsToJSON(const std::vector<PortInfo>& ports) {
  json::Array a;
  a.reserve(ports.size());
  for (const auto& p : ports) a.push_back(ToJSON(p));
  return a;
}

json::Value BuildLinkState(const std::vector<PortInfo>& ports) {
  json::Object downstream;
  json::Object upstream;
  for (const auto& p : ports) {
    (p.PortType == "upstream" ? upstream : downstream)[ToUpper(p.Name)] = LinkStateEntry(p);
  }
  json::Object ls;
  ls["downstream"] = std::move(downstream);
  ls["upstream"] = std::move(upstream);
  return json::Sorted(std::move(ls));
}

PortStats readSysfsPortStats(const SwitchEnv& env, std::string_view dir) {
  const std::string base = std::string(dir) + "/statistics/";
  PortStats s;
  const std::array<std::pair<const char*, int64_t*>, 8> files = {{
      {"rx_bytes", &s.RxBytes},
      {"tx_bytes", &s.TxBytes},
      {"rx_packets", &s.RxPackets},
      {"tx_packets", &s.TxPackets},
      {"rx_errors", &s.RxErrors},
      {"tx_errors", &s.TxErrors},
      {"rx_dropped", &s.RxDrops},
      {"tx_dropped", &s.TxDrops},
  }};
  for (const auto& [name, field] : files) *field = ReadAttribute(env, base + name, 0);
  return s;
}

std::optional<json::Object> ParseUbusNetworkDeviceStatus(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  for (const auto& kv : parsed->get_object()) {
    if (!kv.value().is_object()) return std::nullopt;
  }
  return std::move(parsed->get_object());
}

std::optional<json::Object> queryUbusNetworkDeviceStatus(const SwitchEnv& env) {
  auto out = RunTool(env, {"ubus", "call", "network.device", "status"}, kJSONOutputCap);
  if (!out || out->truncated) return std::nullopt;
  return ParseUbusNetworkDeviceStatus(out->data);
}

PortCollection CollectSystemPorts() { return CollectSystemPorts(SwitchEnv::FromEnvironment()); }

PortCollection CollectSystemPorts(const SwitchEnv& env) {
  PortCollection result;
  auto names = ListDir(env, kNetDir);
  if (!names) return result;
  const std::optional<json::Object> status = queryUbusNetworkDeviceStatus(env);

  for (const auto& name : *names) {
    if (!StartsWith(name, "lan") && !StartsWith(name, "port")) continue;
    const std::string dir = std::string(kNetDir) + "/" + name;
    PortInfo p;
    p.Name = name;

    bool carrier = ReadTrimmed(env, dir + "/carrier").value_or("") == "1";
    int64_t speed = ReadAttribute(env, dir + "/speed", 0);
    if (speed <= 0) speed = 0;
    std::string duplex = ReadTrimmed(env, dir + "/duplex").value_or("");
    if (duplex.empty()) duplex = "full";
    int64_t pvid = ReadAttribute(env, dir + "/brport/pvid", 1);
    if (pvid <= 0) pvid = 1;
    p.Counters = readSysfsPortStats(env, dir);

    // Device names are exact keys of the status object, not record fields.
    const json::Value* dev = status ? status->if_contains(name) : nullptr;
    if (dev != nullptr && dev->is_object()) {
      const json::Object& d = dev->get_object();
      const json::Value* auth = d.if_contains("auth_status");
      p.AuthStatus = auth != nullptr && auth->is_bool() && auth->get_bool();
      const json::Value* c = d.if_contains("carrier");
      if (c != nullptr && c->is_bool() && c->get_bool()) carrier = true;
      const json::Value* sp = d.if_contains("speed");
      if (sp != nullptr && sp->is_string() && speed == 0) {
        std::string_view s(sp->get_string().data(), sp->get_string().size());
        std::string_view digits = s;
        while (!digits.empty()) {
          const char last = digits.back();
          if (last != 'F' && last != 'H' && last != 'f' && last != 'h') break;
          digits.remove_suffix(1);
        }
        speed = ParseDecimal(digits).value_or(0);
        if (!s.empty() && (s.back() == 'H' || s.back() == 'h')) duplex = "half";
      }
    }
    if (carrier && speed == 0) speed = 1000;

    p.Link = carrier ? "up" : "down";
    p.Carrier = carrier ? 1 : 0;
    p.Speed = speed;
    p.Duplex = std::move(duplex);
    p.PVID = pvid;
    // Every front port collected here faces clients; the uplink is not a
    // "lan"/"port" interface.
    p.PortType = "downstream";
    result.Ports.push_back(std::move(p));
  }
  result.linkState = BuildLinkState(result.Ports);
  return result;
}

}  // namespace strandel::switch_device

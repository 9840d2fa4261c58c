#include "switch_device/documents.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace strandel::switch_device {
namespace {

using namespace switchio;

constexpr std::string_view kDefaultHwSKU = "tessaly,kvt540c-2qqx";
constexpr std::string_view kDefaultPlatform = "Tessaly";

json::Value MakeItem(std::string_view command, std::string_view shell, json::Value output) {
  // A generated item is a free-form map: members in ascending key order.
  json::Object item;
  item["command"] = command;
  item["exit_code"] = 0;
  item["output"] = std::move(output);
  item["shell"] = shell;
  return item;
}

std::optional<json::Object> ParseObject(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

std::optional<json::Object> ReadJSONFile(const SwitchEnv& env, std::string_view devicePath) {
  auto t = ReadDeviceFile(env, devicePath, kConfigFileCap);
  if (!t || t->truncated) return std::nullopt;
  return ParseObject(t->data);
}

// The first element of a json0 list member, when it is an object.
const json::Object* FirstObject(const json::Object& obj, std::string_view key) {
  const json::Array* a = ArrayMember(obj, key);
  if (a == nullptr || a->empty() || !a->front().is_object()) return nullptr;
  return &a->front().get_object();
}

std::string FirstValue(const json::Object& obj, std::string_view key, std::string_view member = "value") {
  const json::Object* o = FirstObject(obj, key);
  return o != nullptr ? StringMember(*o, member) : std::string();
}

std::string_view TrimSpeedSuffix(std::string_view s) {
  while (!s.empty()) {
    const char c = s.back();
    if (c != 'F' && c != 'H' && c != 'f' && c != 'h') break;
    s.remove_suffix(1);
  }
  return s;
}

// Collects port-name candidates in first-seen order without repeats.
class Candidates {
 public:
  void Add(std::string_view raw) {
    std::string name = base::TrimSpace(raw);
    const size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    if (name.empty() || seen_.count(name) != 0) return;
    if (!StartsWith(name, "lan") && !StartsWith(name, "port")) return;
    // Names end up in device paths; a slash would leave /sys/class/net.
    if (name.find('/') != std::string::npos) return;
    seen_.insert(name);
    names_.push_back(std::move(name));
  }
  std::vector<std::string> Take() { return std::move(names_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> names_;
};

}  // namespace

// ---- readers ---------------------------------------------------------------

std::string readSysFile(const SwitchEnv& env, std::string_view devicePath) {
  return ReadTrimmed(env, devicePath, kSmallOutputCap).value_or("");
}

std::string BoardModelName(const json::Object& board) {
  if (const json::Object* model = ObjectMember(board, "model")) {
    std::string name = StringMember(*model, "name");
    if (!name.empty()) return name;
    return StringMember(*model, "id");
  }
  return {};
}

std::vector<std::string> BoardLANPorts(const json::Object& board) {
  std::vector<std::string> out;
  const json::Object* network = ObjectMember(board, "network");
  const json::Object* lan = network != nullptr ? ObjectMember(*network, "lan") : nullptr;
  const json::Array* ports = lan != nullptr ? ArrayMember(*lan, "ports") : nullptr;
  if (ports == nullptr) return out;
  for (const auto& p : *ports) {
    if (p.is_string()) out.emplace_back(p.get_string().data(), p.get_string().size());
  }
  return out;
}

std::string readSysModel(const SwitchEnv& env) {
  if (auto board = ReadJSONFile(env, "/etc/board.json")) {
    std::string model = BoardModelName(*board);
    if (!model.empty()) return model;
  }
  return readSysFile(env, "/tmp/sysinfo/model");
}

std::optional<std::string> ParseOpenWrtRelease(std::string_view text) {
  for (std::string_view line : base::Lines(text)) {
    std::string_view rest;
    if (StartsWith(line, "DISTRIB_DESCRIPTION=")) {
      rest = line.substr(20);
    } else if (StartsWith(line, "DISTRIB_RELEASE=")) {
      rest = line.substr(16);
    } else {
      continue;
    }
    const size_t b = rest.find_first_not_of("\"'");
    if (b == std::string_view::npos) return std::string();
    const size_t e = rest.find_last_not_of("\"'");
    return std::string(rest.substr(b, e - b + 1));
  }
  return std::nullopt;
}

std::string readSysVersion(const SwitchEnv& env) {
  std::string buildref = readSysFile(env, "/etc/buildref");
  if (!buildref.empty() && buildref != "unknown") return buildref;
  if (auto release = ReadDeviceFile(env, "/etc/openwrt_release", kSmallOutputCap)) {
    std::string_view text = release->data;
    if (release->truncated) text = DropPartialLine(text);
    if (auto v = ParseOpenWrtRelease(text)) return *v;
  }
  return readSysFile(env, "/etc/openwrt_version");
}

std::map<std::string, UbusDeviceStatus> ParseUbusDeviceStatus(std::string_view text) {
  std::map<std::string, UbusDeviceStatus> out;
  auto obj = ParseObject(text);
  if (!obj) return out;
  for (const auto& kv : *obj) {
    if (!kv.value().is_object()) continue;
    const json::Object& d = kv.value().get_object();
    UbusDeviceStatus st;
    st.Up = BoolMember(d, "up").value_or(false);
    st.Carrier = BoolMember(d, "carrier").value_or(false);
    st.Speed = StringMember(d, "speed");
    if (const json::Object* stats = ObjectMember(d, "statistics")) {
      st.Statistics.RxBytes = Int64Member(*stats, "rx_bytes");
      st.Statistics.TxBytes = Int64Member(*stats, "tx_bytes");
      st.Statistics.RxErrors = Int64Member(*stats, "rx_errors");
      st.Statistics.TxErrors = Int64Member(*stats, "tx_errors");
    }
    out[std::string(kv.key())] = std::move(st);
  }
  return out;
}

std::map<std::string, UbusDeviceStatus> queryUbusDeviceStatus(const SwitchEnv& env) {
  auto out = RunTool(env, {"ubus", "call", "network.device", "status"}, kJSONOutputCap);
  if (!out || out->truncated || base::TrimSpace(out->data).empty()) return {};
  return ParseUbusDeviceStatus(out->data);
}

std::map<std::string, LLDPNeighbor> ParseLLDPNeighbors(std::string_view text) {
  std::map<std::string, LLDPNeighbor> out;
  auto root = ParseObject(text);
  if (!root) return out;
  const json::Array* lldp = ArrayMember(*root, "lldp");
  if (lldp == nullptr) return out;
  for (const auto& l : *lldp) {
    if (!l.is_object()) continue;
    const json::Array* ifaces = ArrayMember(l.get_object(), "interface");
    if (ifaces == nullptr) continue;
    for (const auto& i : *ifaces) {
      if (!i.is_object()) continue;
      const json::Object& iface = i.get_object();
      std::string name = StringMember(iface, "name");
      if (name.empty()) continue;
      LLDPNeighbor n;
      if (const json::Object* chassis = FirstObject(iface, "chassis")) {
        n.ChassisID = FirstValue(*chassis, "id");
        n.ChassisIDSubtype = FirstValue(*chassis, "id", "type");
        n.SysName = FirstValue(*chassis, "name");
        n.SysDesc = FirstValue(*chassis, "descr");
        n.ManAddr = FirstValue(*chassis, "mgmt-ip");
      }
      if (const json::Object* port = FirstObject(iface, "port")) {
        n.PortID = FirstValue(*port, "id");
        n.PortIDSubtype = FirstValue(*port, "id", "type");
        n.PortDesc = FirstValue(*port, "descr");
      }
      out[std::move(name)] = std::move(n);
    }
  }
  return out;
}

std::map<std::string, LLDPNeighbor> queryLLDPNeighbors(const SwitchEnv& env) {
  auto out = RunTool(env, {"lldpcli", "-f", "json0", "show", "neighbors", "details"}, kJSONOutputCap);
  if (!out || out->truncated || base::TrimSpace(out->data).empty()) return {};
  return ParseLLDPNeighbors(out->data);
}

int64_t extractTrailingInt(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && (name[end - 1] < '0' || name[end - 1] > '9')) --end;
  size_t start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == end) return 0;
  return ParseDecimal(name.substr(start, end - start)).value_or(0);
}

bool sortPortNames(const std::string& a, const std::string& b) {
  const int64_t na = extractTrailingInt(a);
  const int64_t nb = extractTrailingInt(b);
  if (na != nb) return na < nb;
  return a < b;
}

std::vector<std::string> PortCandidatesFromUbus(std::string_view text) {
  std::vector<std::string> out;
  auto obj = ParseObject(text);
  if (!obj) return out;
  // Device names are exact keys of a free-form map.
  if (const json::Value* sw = obj->if_contains("switch"); sw != nullptr && sw->is_object()) {
    const json::Value* members = sw->get_object().if_contains("bridge-members");
    if (members != nullptr && members->is_array()) {
      for (const auto& m : members->get_array()) {
        if (m.is_string()) out.emplace_back(m.get_string().data(), m.get_string().size());
      }
    }
  }
  for (const auto& kv : *obj) out.emplace_back(kv.key());
  return out;
}

std::vector<std::string> getLANPortNames(const SwitchEnv& env) {
  Candidates c;
  if (auto uci = RunTool(env, {"uci", "get", "network.v1.ports"}, kSmallOutputCap)) {
    std::string_view text = uci->data;
    if (uci->truncated) text = DropPartialLine(text);
    for (std::string_view f : base::Fields(text)) c.Add(f);
  }
  if (auto ubus = RunTool(env, {"ubus", "call", "network.device", "status"}, kJSONOutputCap);
      ubus && !ubus->truncated) {
    for (const auto& name : PortCandidatesFromUbus(ubus->data)) c.Add(name);
  }
  if (auto board = ReadJSONFile(env, "/etc/board.json")) {
    for (const auto& name : BoardLANPorts(*board)) c.Add(name);
  }
  if (auto entries = ListDir(env, kNetDir)) {
    for (const auto& e : *entries) c.Add(e);
  }
  std::vector<std::string> names = c.Take();
  std::sort(names.begin(), names.end(), sortPortNames);
  return names;
}

std::vector<SwitchPortEntry> generateDefaultSimulatedPorts() {
  std::vector<SwitchPortEntry> out;
  for (int i = 1; i <= 8; ++i) {
    SwitchPortEntry e;
    e.Name = "lan" + std::to_string(i);
    e.IfIndex = std::to_string(i + 2);
    e.AdminStatus = "up";
    e.OperStatus = i == 1 ? "up" : "down";
    e.Speed = i == 1 ? "1000" : "-1";
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<SwitchPortEntry> collectSwitchPortEntries(const SwitchEnv& env) {
  const std::vector<std::string> names = getLANPortNames(env);
  const auto neighbours = queryLLDPNeighbors(env);
  const auto status = queryUbusDeviceStatus(env);

  std::vector<SwitchPortEntry> out;
  for (const auto& name : names) {
    const std::string dir = std::string(kNetDir) + "/" + name;
    SwitchPortEntry e;
    e.Name = name;
    if (auto it = status.find(name); it != status.end()) {
      const UbusDeviceStatus& st = it->second;
      e.AdminStatus = st.Up ? "up" : "down";
      e.OperStatus = st.Carrier ? "up" : "down";
      if (!st.Speed.empty()) {
        e.Speed = std::string(TrimSpeedSuffix(st.Speed));
        e.SpeedDuplex = st.Speed;
      } else {
        e.Speed = "-1";
      }
      e.RxBytes = st.Statistics.RxBytes;
      e.TxBytes = st.Statistics.TxBytes;
      e.RxErrors = st.Statistics.RxErrors;
      e.TxErrors = st.Statistics.TxErrors;
    } else {
      e.AdminStatus = env.root.Exists(dir) ? "up" : "down";
      e.OperStatus = "down";
      e.Speed = "-1";
    }
    e.IfIndex = readSysFile(env, dir + "/ifindex");
    if (auto it = neighbours.find(name); it != neighbours.end()) e.LLDPNeighbor = it->second;
    out.push_back(std::move(e));
  }
  if (out.empty()) return generateDefaultSimulatedPorts();
  return out;
}

// ---- documents -------------------------------------------------------------

json::Value SwitchPortsJSON(const std::vector<SwitchPortEntry>& entries) {
  json::Array ports;
  ports.reserve(entries.size());
  for (const auto& e : entries) {
    int64_t linkSpeed = ParseDecimal(e.Speed).value_or(0);
    if (linkSpeed < 0) linkSpeed = 0;
    json::Object p;
    p["name"] = e.Name;
    p["port"] = e.Name;
    p["if_index"] = e.IfIndex;
    p["admin_status"] = e.AdminStatus;
    p["oper_status"] = e.OperStatus;
    p["link_speed"] = linkSpeed;
    p["speed_duplex"] = !e.SpeedDuplex.empty() ? e.SpeedDuplex : std::to_string(linkSpeed) + "F";
    p["rx_bytes"] = e.RxBytes;
    p["tx_bytes"] = e.TxBytes;
    p["rx_errors"] = e.RxErrors;
    p["tx_errors"] = e.TxErrors;
    if (e.LLDPNeighbor) {
      const LLDPNeighbor& n = *e.LLDPNeighbor;
      json::Object o;
      o["chassis_id"] = n.ChassisID;
      o["chassis_id_subtype"] = n.ChassisIDSubtype;
      o["sys_name"] = n.SysName;
      o["sys_desc"] = n.SysDesc;
      o["port_id"] = n.PortID;
      o["port_id_subtype"] = n.PortIDSubtype;
      o["port_desc"] = n.PortDesc;
      o["man_addr"] = n.ManAddr;
      p["lldp_neighbor"] = std::move(o);
    }
    ports.push_back(json::Sorted(std::move(p)));  // free-form map: ascending key order
  }
  return ports;
}

json::Value GetSwitchSystemInfo(const config::Config& cfg) {
  return GetSwitchSystemInfo(cfg, SwitchEnv::FromEnvironment());
}

json::Value GetSwitchSystemInfo(const config::Config& cfg, const SwitchEnv& env) {
  std::string model = cfg.AP.Model;
  if (model.empty()) model = readSysModel(env);
  if (model.empty()) model = kDefaultHwSKU;
  std::string platform = cfg.AP.Manufacturer;
  if (platform.empty()) platform = kDefaultPlatform;
  json::Object out;
  out["hwsku"] = model;
  out["platform"] = platform;
  return MakeItem("switch_system_info", "sh", std::move(out));
}

json::Value GetSwitchVersionSync(const config::Config& cfg) {
  return GetSwitchVersionSync(cfg, SwitchEnv::FromEnvironment());
}

json::Value GetSwitchVersionSync(const config::Config& cfg, const SwitchEnv& env) {
  std::string version = cfg.AP.FirmwareVersion;
  if (version.empty() || version == "OpenWrt-Unknown") version = readSysVersion(env);
  if (version.empty()) version = cfg.CurrentStrandelVersion();
  json::Object out;
  out["agent_version"] = version;
  return MakeItem("switch_version_sync", "sh", std::move(out));
}

json::Value GetSwitchPortsSnapshot() { return GetSwitchPortsSnapshot(SwitchEnv::FromEnvironment()); }

json::Value GetSwitchPortsSnapshot(const SwitchEnv& env) {
  json::Object out;
  out["ports"] = SwitchPortsJSON(collectSwitchPortEntries(env));
  return MakeItem("switch_ports_snapshot", "python3", std::move(out));
}

std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config, const SwitchEnv& env) {
  std::vector<json::Value> docs;
  docs.push_back(GetSwitchSystemInfo(config, env));
  docs.push_back(GetSwitchVersionSync(config, env));
  docs.push_back(GetSwitchPortsSnapshot(env));
  return docs;
}

std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config) {
  return SwitchImmediateDocuments(config, SwitchEnv::FromEnvironment());
}

}  // namespace strandel::switch_device

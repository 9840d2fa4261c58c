#include "config/config.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <variant>

#include "base/device.h"
#include "base/encoding.h"
#include "base/json.h"

namespace strandel::config {

namespace {

using base::Error;
using base::Status;
using json::Value;

// Simulated memory of a typical small access point, used when the file
// leaves memory_total out.
constexpr int64_t kDefaultMemoryTotal = 503091200;
constexpr int64_t kDefaultMemoryFree = 268021760;

bool KeyIs(const boost::json::string& key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// A memory size: stored wide, but the file format holds 32-bit integers.
template <class R>
struct Int32AsInt64 {
  int64_t R::*member;
};

template <class R>
using Member = std::variant<std::string R::*, int32_t R::*, Int32AsInt64<R>, double R::*, bool R::*,
                            std::vector<std::string> R::*, std::vector<double> R::*>;

template <class R>
struct Field {
  std::string_view key;
  Member<R> member;
};

template <class R>
Status ReadMember(const Value* v, const std::string& path, const Member<R>& m, R& out) {
  return std::visit(
      [&](auto&& mp) -> Status {
        using M = std::decay_t<decltype(mp)>;
        if constexpr (std::is_same_v<M, std::string R::*>) {
          return json::ReadString(v, path, out.*mp);
        } else if constexpr (std::is_same_v<M, int32_t R::*>) {
          return json::ReadInt32(v, path, out.*mp);
        } else if constexpr (std::is_same_v<M, Int32AsInt64<R>>) {
          int32_t x = 0;
          if (v == nullptr || v->is_null()) return base::Ok();
          if (auto st = json::ReadInt32(v, path, x); !st) return st;
          out.*(mp.member) = x;
          return base::Ok();
        } else if constexpr (std::is_same_v<M, double R::*>) {
          return json::ReadDouble(v, path, out.*mp);
        } else if constexpr (std::is_same_v<M, bool R::*>) {
          return json::ReadBool(v, path, out.*mp);
        } else if constexpr (std::is_same_v<M, std::vector<std::string> R::*>) {
          return json::ReadStringList(v, path, out.*mp);
        } else {
          return json::ReadDoubleList(v, path, out.*mp);
        }
      },
      m);
}

// The table keys a document gave a value to (null counts as not given,
// as it leaves the field alone).
using GivenKeys = std::set<std::string_view>;

// Applies the members of obj in document order, so a key given twice (in
// any letter case) behaves as a later assignment and a wrong type in any
// copy rejects the document.
template <class R, size_t N>
Status DecodeRecord(const json::Object& obj, std::string_view prefix, const Field<R> (&fields)[N], R& out,
                    GivenKeys* given = nullptr) {
  for (const auto& kv : obj) {
    for (const auto& f : fields) {
      if (!KeyIs(kv.key(), f.key)) continue;
      std::string path(prefix);
      path += '.';
      path += f.key;
      if (auto st = ReadMember(&kv.value(), path, f.member, out); !st) return st;
      if (given != nullptr && !kv.value().is_null()) given->insert(f.key);
      break;
    }
  }
  return base::Ok();
}

const Field<APConfig> kAPFields[] = {
    {"device_type", &APConfig::DeviceType},           {"serial_number", &APConfig::SerialNumber},
    {"mac_address", &APConfig::MACAddress},           {"model", &APConfig::Model},
    {"firmware_version", &APConfig::FirmwareVersion}, {"strandel_version", &APConfig::StrandelVersion},
    {"hardware_version", &APConfig::HardwareVersion}, {"manufacturer", &APConfig::Manufacturer},
    {"capabilities", &APConfig::Capabilities},
};

const Field<ConnectionConfig> kConnectionFields[] = {
    {"host", &ConnectionConfig::Host},
    {"port", &ConnectionConfig::Port},
    {"path", &ConnectionConfig::Path},
    {"cert_file", &ConnectionConfig::CertFile},
    {"key_file", &ConnectionConfig::KeyFile},
    {"ca_file", &ConnectionConfig::CAFile},
    {"reconnect_interval", &ConnectionConfig::ReconnectInterval},
    {"heartbeat_interval", &ConnectionConfig::HeartbeatInterval},
    {"endpoints", &ConnectionConfig::Endpoints},
    {"honor_admission_gate", &ConnectionConfig::HonorAdmissionGate},
    {"client_upgrade_reconnect", &ConnectionConfig::ClientUpgradeReconnect},
};

const Field<MonitoringConfig> kMonitoringFields[] = {
    {"health_state_interval", &MonitoringConfig::HealthStateInterval},
    {"version_report_interval", &MonitoringConfig::VersionReportInterval},
    {"connection_status_interval", &MonitoringConfig::ConnectionStatusInterval},
    {"client_count_interval", &MonitoringConfig::ClientCountInterval},
    {"websocket_keepalive_interval", &MonitoringConfig::WebSocketKeepalive},
    {"file_monitor_enabled", &MonitoringConfig::FileMonitorEnabled},
};

const Field<ResourceLimits> kResourceFields[] = {
    {"shared_thread_pool_workers", &ResourceLimits::SharedThreadPoolWorkers},
    {"compression_level", &ResourceLimits::CompressionLevel},
};

const Field<SimulationConfig> kSimulationFields[] = {
    {"initial_clients", &SimulationConfig::InitialClients},
    {"max_clients", &SimulationConfig::MaxClients},
    {"client_arrival_rate", &SimulationConfig::ClientArrivalRate},
    {"memory_usage_base", &SimulationConfig::MemoryUsageBase},
    {"cpu_usage_base", &SimulationConfig::CPUUsageBase},
    {"temperature_base", &SimulationConfig::TemperatureBase},
    {"memory_total", Int32AsInt64<SimulationConfig>{&SimulationConfig::MemoryTotal}},
    {"memory_free", Int32AsInt64<SimulationConfig>{&SimulationConfig::MemoryFree}},
    {"memory_available", Int32AsInt64<SimulationConfig>{&SimulationConfig::MemoryAvailable}},
    {"load_average", &SimulationConfig::LoadAverage},
    {"firmware_upgrade_fails", &SimulationConfig::FirmwareUpgradeFails},
    {"pstore_sync_enabled", &SimulationConfig::PstoreSyncEnabled},
    // Their old place: see kMovedConnectionKeys.
    {"honor_admission_gate", &SimulationConfig::HonorAdmissionGate},
    {"client_upgrade_reconnect", &SimulationConfig::ClientUpgradeReconnect},
    {"reconnect_jitter", &SimulationConfig::ReconnectJitter},
};

const Field<RadioConfig> kRadioFields[] = {
    {"phy", &RadioConfig::Phy},          {"band", &RadioConfig::Band},
    {"channel", &RadioConfig::Channel},  {"channel_width", &RadioConfig::ChannelWidth},
    {"tx_power", &RadioConfig::TxPower}, {"country", &RadioConfig::Country},
};

const Field<InterfaceConfig> kInterfaceFields[] = {
    {"name", &InterfaceConfig::Name},         {"ssid", &InterfaceConfig::SSID},
    {"mode", &InterfaceConfig::Mode},         {"radio", &InterfaceConfig::Radio},
    {"security", &InterfaceConfig::Security}, {"enabled", &InterfaceConfig::Enabled},
};

template <class R, size_t N>
Status DecodeSection(const Value& v, std::string_view key, const Field<R> (&fields)[N], R& out,
                     GivenKeys* given = nullptr) {
  const json::Object* obj = nullptr;
  if (auto st = json::ReadObject(&v, key, obj); !st) return st;
  if (obj == nullptr) return base::Ok();
  return DecodeRecord(*obj, key, fields, out, given);
}

// Switches that change the real connection, and so moved from "simulation"
// to "connection". Files written before still say "simulation.<key>": that
// name counts while the file does not give "connection.<key>", whatever the
// order of the two in the file.
struct MovedConnectionKey {
  std::string_view key;
  bool ConnectionConfig::*now;
  bool SimulationConfig::*before;
};
const MovedConnectionKey kMovedConnectionKeys[] = {
    {"honor_admission_gate", &ConnectionConfig::HonorAdmissionGate, &SimulationConfig::HonorAdmissionGate},
    {"client_upgrade_reconnect", &ConnectionConfig::ClientUpgradeReconnect,
     &SimulationConfig::ClientUpgradeReconnect},
};

void ApplyMovedConnectionKeys(const GivenKeys& connectionKeys, Config& cfg) {
  for (const auto& m : kMovedConnectionKeys) {
    if (connectionKeys.count(m.key) == 0) cfg.Connection.*m.now = cfg.Simulation.*m.before;
  }
}

template <class R, size_t N>
Status DecodeList(const Value& v, std::string_view key, std::string_view typeName,
                  const Field<R> (&fields)[N], std::vector<R>& out) {
  const json::Array* arr = nullptr;
  if (auto st = json::ReadArray(&v, key, arr); !st) return st;
  if (arr == nullptr) return base::Ok();
  std::vector<R> list;
  list.reserve(arr->size());
  for (const auto& e : *arr) {
    R item;
    if (!e.is_null()) {
      if (!e.is_object()) return json::TypeError(e, key, typeName);
      if (auto st = DecodeRecord(e.get_object(), key, fields, item); !st) return st;
    }
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return base::Ok();
}

Status DecodeConfig(const Value& root, Config& cfg) {
  if (root.is_null()) return base::Ok();
  if (!root.is_object()) {
    return Error("json: cannot unmarshal " + std::string(json::TypeName(root)) +
                 " into value of type Config");
  }
  GivenKeys connectionKeys;
  for (const auto& kv : root.get_object()) {
    const auto& k = kv.key();
    const Value& v = kv.value();
    Status st;
    if (KeyIs(k, "ap")) {
      st = DecodeSection(v, "ap", kAPFields, cfg.AP);
    } else if (KeyIs(k, "connection")) {
      st = DecodeSection(v, "connection", kConnectionFields, cfg.Connection, &connectionKeys);
    } else if (KeyIs(k, "monitoring")) {
      st = DecodeSection(v, "monitoring", kMonitoringFields, cfg.Monitoring);
    } else if (KeyIs(k, "resource_limits")) {
      st = DecodeSection(v, "resource_limits", kResourceFields, cfg.Resources);
    } else if (KeyIs(k, "simulation")) {
      st = DecodeSection(v, "simulation", kSimulationFields, cfg.Simulation);
    } else if (KeyIs(k, "radios")) {
      st = DecodeList(v, "radios", "RadioConfig", kRadioFields, cfg.Radios);
    } else if (KeyIs(k, "interfaces")) {
      st = DecodeList(v, "interfaces", "InterfaceConfig", kInterfaceFields, cfg.Interfaces);
    }
    if (!st) return st;
  }
  ApplyMovedConnectionKeys(connectionKeys, cfg);
  return base::Ok();
}

void FillFileDefaults(Config& cfg) {
  // A negative period cannot drive a timer; it is treated like a missing one.
  MonitoringConfig& m = cfg.Monitoring;
  if (m.HealthStateInterval <= 0) m.HealthStateInterval = kDefaultHealthStateInterval;
  if (m.WebSocketKeepalive <= 0) m.WebSocketKeepalive = kDefaultWebSocketKeepalive;
  if (cfg.Simulation.MemoryTotal == 0) {
    cfg.Simulation.MemoryTotal = kDefaultMemoryTotal;
    cfg.Simulation.MemoryFree = kDefaultMemoryFree;
  }
  if (cfg.Simulation.LoadAverage.empty()) cfg.Simulation.LoadAverage = {0.1, 0.15, 0.12};
  for (auto& radio : cfg.Radios) {
    if (radio.ChannelWidth == 0) radio.ChannelWidth = radio.Band == "2G" ? 20 : 80;
  }
}

}  // namespace

std::string GenerateWAPIP(std::string_view macAddress) {
  return "10.0.21." + std::to_string(base::Sha256(macAddress)[0]);
}

std::string ConnectionConfig::URLForHost(const std::string& host) const {
  return "wss://" + host + ":" + std::to_string(Port) + Path;
}

std::string ConnectionConfig::CertDir() const {
  return std::filesystem::path(CertFile).parent_path().string();
}

base::Status Config::Validate() {
  if (AP.SerialNumber.empty()) return Error("ap.serial_number is required");
  if (AP.MACAddress.empty()) return Error("ap.mac_address is required");
  if (Connection.Host.empty()) return Error("connection.host is required");
  // 0 stands for the default; anything else must be a TCP port, or the dial
  // would silently go to the port's low 16 bits.
  if (Connection.Port < 0 || Connection.Port > 65535) {
    return Error("connection.port " + std::to_string(Connection.Port) + " is out of range (1-65535)");
  }
  if (Connection.Port == 0) Connection.Port = kDefaultPort;
  if (Connection.Path.empty()) Connection.Path = kDefaultPath;
  return base::Ok();
}

std::string Config::CurrentStrandelVersion() const {
  std::string v = runtime->StrandelVersion();
  if (!v.empty()) return v;
  if (!AP.StrandelVersion.empty()) return AP.StrandelVersion;
  return kDefaultStrandelVersion;
}

base::Result<std::shared_ptr<Config>> ParseConfig(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  auto cfg = std::make_shared<Config>();
  if (auto st = DecodeConfig(*parsed, *cfg); !st) return st.error();
  FillFileDefaults(*cfg);
  return cfg;
}

base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path) {
  auto data = base::ReadWholeFile(path);
  if (!data) return Error::Wrap("read config file", data.error());
  auto cfg = ParseConfig(*data);
  if (!cfg) return Error::Wrap("parse config", cfg.error());
  if (auto st = (*cfg)->Validate(); !st) return Error::Wrap("validate config", st.error());
  return cfg;
}

// ---- runtime state ----------------------------------------------------------

RuntimeState::RuntimeState() : rng_(std::random_device{}()) {}

bool RuntimeState::PstoreMarkIfNew(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!pstoreSeen_) pstoreSeen_ = std::make_unique<std::set<std::string>>();
  return pstoreSeen_->insert(key).second;
}

void RuntimeState::SetStrandelVersion(const std::string& version) {
  std::lock_guard lock(mu_);
  strandelVersion_ = version;
}

std::string RuntimeState::StrandelVersion() const {
  std::lock_guard lock(mu_);
  return strandelVersion_;
}

void RuntimeState::SetDiscoveredEndpoints(const std::vector<std::string>& lb,
                                          const std::vector<std::string>& failover) {
  // Copies made before taking the lock keep the critical section short.
  std::vector<std::string> lbCopy(lb);
  std::vector<std::string> foCopy(failover);
  std::lock_guard lock(mu_);
  lbHosts_.swap(lbCopy);
  failoverHosts_.swap(foCopy);
}

void RuntimeState::SetRebalanceTarget(const std::string& host) {
  std::lock_guard lock(mu_);
  rebalanceTarget_ = host;
}

std::string RuntimeState::RebalanceTarget() const {
  std::lock_guard lock(mu_);
  return rebalanceTarget_;
}

void RuntimeState::ClearRebalanceTargetIfMatches(const std::string& host) {
  std::lock_guard lock(mu_);
  if (rebalanceTarget_ == host) rebalanceTarget_.clear();
}

std::vector<std::string> RuntimeState::CandidateHosts(const std::vector<std::string>& endpoints,
                                                      const std::string& host) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> base;
  if (!lbHosts_.empty() || !failoverHosts_.empty()) {
    base = lbHosts_;
    std::shuffle(base.begin(), base.end(), rng_);
    base.insert(base.end(), failoverHosts_.begin(), failoverHosts_.end());
  } else if (!endpoints.empty()) {
    base = endpoints;
    std::shuffle(base.begin(), base.end(), rng_);
  } else {
    base.push_back(host);
  }
  if (rebalanceTarget_.empty()) return base;
  std::vector<std::string> out;
  out.reserve(base.size() + 1);
  out.push_back(rebalanceTarget_);
  for (auto& h : base) {
    if (h != rebalanceTarget_) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace strandel::config

#include "state/state.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace strandel::state {
namespace {

// Pushed keys are lower case; an exact match wins over a differently cased
// spelling of the same key.
const json::Value* Member(const json::Object& obj, std::string_view key) {
  if (const json::Value* v = obj.if_contains(boost::json::string_view(key.data(), key.size()))) {
    return v;
  }
  return json::Find(obj, key);
}

const json::Value* Member(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return Member(v->get_object(), key);
}

std::string Text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

bool Bool(const json::Value* v) { return v != nullptr && v->is_bool() && v->get_bool(); }

// Truncated toward zero and saturated to 32 bits, so that no push can make
// the conversion undefined; nullopt for anything but a number.
std::optional<int32_t> Int(const json::Value* v) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) {
    const int64_t x = v->get_int64();
    if (x < kMin) return kMin;
    if (x > kMax) return kMax;
    return static_cast<int32_t>(x);
  }
  if (v->is_uint64()) {
    const uint64_t x = v->get_uint64();
    return x > static_cast<uint64_t>(kMax) ? kMax : static_cast<int32_t>(x);
  }
  if (v->is_double()) {
    const double d = std::trunc(v->get_double());
    if (std::isnan(d)) return std::nullopt;
    if (d <= static_cast<double>(kMin)) return kMin;
    if (d >= static_cast<double>(kMax)) return kMax;
    return static_cast<int32_t>(d);
  }
  return std::nullopt;
}

bool AnyRadiusPort(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return false;
  for (const auto& kv : v->get_object()) {
    const json::Value* mode = Member(&kv.value(), "mode");
    if (mode != nullptr && mode->is_string() && mode->get_string() == "radius") return true;
  }
  return false;
}

}  // namespace

std::vector<Endpoint> toEndpointList(const json::Value* v) {
  std::vector<Endpoint> list;
  if (v == nullptr || !v->is_array()) return list;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) {
      list.push_back(Endpoint{Text(&e), {}});
    } else if (e.is_object()) {
      list.push_back(Endpoint{Text(Member(&e, "domain_name")), Text(Member(&e, "name"))});
    }
  }
  return list;
}

Endpoints parseEndpoints(const json::Value* v) {
  Endpoints eps;
  if (v == nullptr) return eps;
  if (v->is_array()) {
    eps.LoadBalancing = toEndpointList(v);
  } else if (v->is_object()) {
    eps.LoadBalancing = toEndpointList(Member(v, "load_balancing"));
    eps.Failover = toEndpointList(Member(v, "failover"));
  }
  return eps;
}

Fields Parse(const json::Object& data) {
  Fields f;
  f.FirmwareVersion = Text(Member(data, "firmware_version"));
  f.IEEE80211kEnabled = Bool(Member(data, "ieee80211k_enabled"));
  f.WifiScanEnabled = Bool(Member(data, "wifi_scan_enabled"));
  if (auto n = Int(Member(data, "wifi_scan_interval")); n && *n > 0) {
    f.WifiScanInterval = *n < kMinWifiScanInterval ? kMinWifiScanInterval : *n;
  }
  f.UnderlayGatewayPings = Bool(Member(data, "underlay_gateway_pings"));
  f.ClientExperiencePings = Bool(Member(data, "client_experience_pings"));
  if (const json::Value* targets = Member(data, "client_experience_ping_targets");
      targets != nullptr && targets->is_array()) {
    for (const auto& t : targets->get_array()) {
      if (t.is_string()) f.ClientExperiencePingTargets.push_back(Text(&t));
    }
  }
  f.TestVlanID = Int(Member(data, "test_vlan_id")).value_or(0);
  f.TunnelPeer = Text(Member(data, "tunnel_peer"));
  f.TunnelType = Text(Member(data, "tunnel_type"));
  f.IntendedNode = Text(Member(data, "intended_node"));
  f.StrandelIntendedVersion = Text(Member(data, "strandel_intended_version"));
  f.DeployedAccessPointCount = Int(Member(data, "deployed_access_point_count")).value_or(0);
  f.Endpoints = parseEndpoints(Member(data, "vexlo_endpoints"));
  f.HasRadiusDownstreamInterface = AnyRadiusPort(Member(data, "downstream_port_config"));
  if (const json::Value* cfg = Member(data, "configuration"); cfg != nullptr && cfg->is_object()) {
    f.Configuration = cfg->get_object();
    f.ConfigUUID = Text(Member(*f.Configuration, "uuid"));
  }
  return f;
}

void DeviceState::Update(const json::Object& data) {
  Fields parsed = Parse(data);
  {
    std::unique_lock lock(mu_);
    std::swap(fields_, parsed);
  }
  // The previous record (possibly a large configuration) is freed here,
  // after the lock is released.
}

Fields DeviceState::Snapshot() const {
  std::shared_lock lock(mu_);
  return fields_;
}

}  // namespace strandel::state

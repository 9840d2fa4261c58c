#pragma once

// The device state last pushed by the controller ("push_state" data), parsed
// leniently and held behind a reader-writer lock.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace strandel::state {

inline constexpr int32_t kDefaultWifiScanInterval = 300;
inline constexpr int32_t kMinWifiScanInterval = 30;

struct Endpoint {
  std::string DomainName;
  std::string Name;

  bool operator==(const Endpoint&) const = default;
};

struct Endpoints {
  std::vector<Endpoint> LoadBalancing;
  std::vector<Endpoint> Failover;

  bool operator==(const Endpoints&) const = default;
};

// Default-constructed Fields are the creation defaults: everything empty or
// zero except WifiScanInterval.
//
// Integer fields take JSON numbers truncated toward zero and saturated to the
// 32-bit range (1e12 gives 2147483647, -1e12 gives -2147483648).
struct Fields {
  std::string FirmwareVersion;
  bool IEEE80211kEnabled = false;
  bool WifiScanEnabled = false;
  int32_t WifiScanInterval = kDefaultWifiScanInterval;  // seconds, never below 30
  bool UnderlayGatewayPings = false;
  bool ClientExperiencePings = false;
  std::vector<std::string> ClientExperiencePingTargets;
  int32_t TestVlanID = 0;
  std::string TunnelPeer;
  std::string TunnelType;
  std::string IntendedNode;
  std::string StrandelIntendedVersion;
  int32_t DeployedAccessPointCount = 0;
  state::Endpoints Endpoints;
  bool HasRadiusDownstreamInterface = false;
  std::optional<json::Object> Configuration;  // "configuration" as received
  std::string ConfigUUID;                     // its "uuid" text
};

// Builds Fields from a push_state data object. Missing keys and values of
// another JSON type give the defaults; nothing here fails. Keys match exactly
// first, then without regard to ASCII case.
Fields Parse(const json::Object& data);

// A list gives LoadBalancing only; an object gives "load_balancing" and
// "failover"; anything else (or nullptr) gives two empty lists.
Endpoints parseEndpoints(const json::Value* v);

// Text elements become endpoints with that DomainName; object elements take
// "domain_name" and "name"; other elements are skipped; a non-list gives
// an empty list.
std::vector<Endpoint> toEndpointList(const json::Value* v);

class DeviceState {
 public:
  DeviceState() = default;
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;

  // Replaces the whole record: a push states everything, so any key it
  // leaves out returns to its default. Parsing happens outside the lock.
  void Update(const json::Object& data);

  // A consistent copy; readers never see half of one push and half of another.
  Fields Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  Fields fields_;
};

}  // namespace strandel::state

#pragma once

// Report items built for the monitoring loop and the immediate batch: the
// fixed immediate items, the churn events and the state-gated builders. They
// only build generated items; encoding and sending are the caller's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "simulated_ap/population.h"

namespace strandel::simulated_ap {

// The pushed-state flags the builders look at, copied from one snapshot.
struct StateFlags {
  bool IEEE80211kEnabled = false;
  bool WifiScanEnabled = false;
  bool UnderlayGatewayPings = false;
  bool ClientExperiencePings = false;
  std::vector<std::string> ClientExperiencePingTargets;
  int TestVlanID = 0;
  std::string TunnelPeer;
  bool HasRadiusDownstreamInterface = false;
};

// The simulated kernel ring buffer reported as "dmesg" (78 lines).
std::string_view MockKernelLog();

json::Value SerialNumberItem(const config::Config& config);
json::Value FirmwareInfoItem(const config::Config& config);
json::Value KernelLogItem();
// "cert_sync" with the certificate file's content; none when it cannot be read.
std::optional<json::Value> CertificateItem(const config::Config& config);

// +1: "assoc" then "sta-authorized"; -1: "disassoc" then a disconnect on wlan0; 0: none.
std::vector<json::Value> churnEventItems(const Generator& gen, int delta, std::string_view mac,
                                         std::string_view bssid);

std::vector<json::Value> rrmScanItems(const Generator& gen, const StateFlags& flags);
std::vector<json::Value> wifiScanItems(const Generator& gen, const StateFlags& flags);
std::vector<json::Value> clientExperienceItems(const Generator& gen, const StateFlags& flags);
std::vector<json::Value> underlayGatewayItems(const Generator& gen, const StateFlags& flags);
std::vector<json::Value> healthCheckItems(const Generator& gen, const StateFlags& flags);
std::vector<json::Value> healthHeartbeatItems(const Generator& gen, const StateFlags& flags);
std::optional<json::Value> serviceWatchdogItem(const Generator& gen, const StateFlags& flags);

// The switch documents that open a switch's immediate batch (system info,
// version sync, ports snapshot), supplied by the switch collectors.
using SwitchDocumentsFn = std::function<std::vector<json::Value>()>;

// Every generated item of the batch sent once after the subscription, in
// order. Pstore items are included only for kinds not yet reported in this
// process (the key set lives in the configuration's runtime state).
std::vector<json::Value> immediateIngestItems(Generator& gen, int64_t uptime,
                                              const SwitchDocumentsFn& switchDocuments);

}  // namespace strandel::simulated_ap

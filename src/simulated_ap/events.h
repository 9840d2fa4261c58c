#pragma once

// Report items of the simulated access point for the monitoring loop and the
// immediate batch: the event documents, the fixed immediate items, the churn
// events and the state-gated builders. The documents are built from their
// arguments alone (the time, the configuration, the slot); the builders take
// them from a Generator. They only build generated items; encoding and
// sending are the caller's.

#include <cstdint>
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

struct NeighborBSS {
  std::string bssid;
  int freq = 0;
  int signal = 0;
  int seen = 0;
  std::string ssid;
};

// ---- event documents ----
// `now` is the time stamp, whole seconds since the epoch; `batchModulus` the
// device's slot second (SendSlot), which sets the neighbours' addresses.
json::Value GenerateHostapdEvent(int64_t now, std::string_view event, std::string_view addr,
                                 std::string_view bssid);
json::Value GenerateClientDisconnect(int64_t now, std::string_view iface, std::string_view mac);
json::Value GenerateClientExperiencePing(int64_t now, std::string_view target, int vlanID,
                                         std::string_view tunnelPeer);
json::Value GenerateUnderlayGatewayPing(int64_t now, std::string_view target);
json::Value GenerateHostapdHealthCheck(int64_t now, std::string_view port, std::string_view iface,
                                       std::string_view status);
json::Value GenerateHostapdHealthHeartbeat(int64_t now, int total, int healthy, int degraded, int failed);
json::Value GenerateServiceWatchdog(int64_t now, std::string_view service, bool success, int restartCount);
std::vector<NeighborBSS> simulatedNeighbors(const config::Config& config, int batchModulus);
json::Value GenerateRrmScanDump(const config::Config& config, int batchModulus);
json::Value GenerateWifiscanRaw(const config::Config& config, int batchModulus);
json::Value GeneratePstoreSync(const config::Config& config, std::string_view kind, int64_t uptime);
json::Value GenerateClientVersionSync(const config::Config& config);
json::Value GenerateCapabilities(const config::Config& config);
json::Value GenerateLogread(const config::Config& config);

// ---- fixed immediate items ----
// The simulated kernel ring buffer reported as "dmesg" (78 lines).
std::string_view MockKernelLog();

json::Value SerialNumberItem(const config::Config& config);
json::Value FirmwareInfoItem(const config::Config& config);
json::Value KernelLogItem();
// "cert_sync" with the certificate file's content; none when it cannot be read.
std::optional<json::Value> CertificateItem(const config::Config& config);

// ---- builders for the monitoring loop and the immediate batch ----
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

// The batch sent once after the subscription, in order: the device's own
// items, then its logs, its certificate and the pstore records not yet
// reported in this process (the key set lives in the configuration's
// runtime state). An access point's own items are its version, firmware,
// serial, capabilities and telemetry; a switch's are the documents its
// collectors made (system info, version sync, ports snapshot) and its serial.
std::vector<json::Value> AccessPointImmediateItems(Generator& gen, int64_t uptime);
std::vector<json::Value> SwitchImmediateItems(const config::Config& config, int64_t uptime,
                                              std::vector<json::Value> switchDocuments);

}  // namespace strandel::simulated_ap

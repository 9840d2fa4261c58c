#pragma once

// The per-client telemetry generator: the simulated wireless population, the
// device's send slot, the access-point telemetry document, the simulated
// events and the firmware-upgrade documents.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "config/config.h"
#include "telemetry/random.h"

namespace strandel::simulated_ap {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The port section of the telemetry document: the port records and the
// "link-state" object, as the switch collectors build them.
struct PortsSection {
  json::Array ports;
  json::Value linkState;  // an object, or null when the collector had none
};

// Where the telemetry document takes ports and wired clients from. Empty
// functions count as "found nothing", which selects the next fallback:
// collectPorts, then mockPorts, then an empty port list; collectClients,
// then the three fixed wired clients.
struct WiredSources {
  std::function<PortsSection()> collectPorts;    // switch_device::CollectSystemPorts
  std::function<PortsSection()> mockPorts;       // GenerateMockPorts(config)
  std::function<json::Array()> collectClients;   // switch_device::CollectSystemClients
};

struct GeneratorOptions {
  telemetry::Random* random = nullptr;  // nullptr: telemetry::Random::Process()
  WallClock now;             // empty: std::chrono::system_clock::now
  WiredSources wired;
};

// One simulated arrival (+1), departure (-1) or nothing (0, empty texts).
struct ChurnEvent {
  int delta = 0;
  std::string mac;
  std::string bssid;
};

struct RadioEnvironment {
  int noise = 0;         // dBm
  int busy = 0;          // ms
  int active = 0;        // ms
  double temperature = 0;
};

struct NeighborBSS {
  std::string bssid;
  int freq = 0;
  int signal = 0;
  int seen = 0;
  std::string ssid;
};

// SHA-256 of the MAC text as configured; first 8 digest bytes big-endian, mod 60.
int calculateBatchModulus(std::string_view mac);
// "10.0.21.%d" with the first SHA-256 byte of the MAC text.
std::string GenerateWAPIP(std::string_view mac);
// MHz for a band text ("2G", "5G", "6G") and channel; 0 when unknown.
int channelFrequency(std::string_view band, int channel);
// Channel of a scan frequency (2484 is 14); 0 when outside the known bands.
int frequencyToChannel(int freq);
// "192.168.%d.%d" for client index i (i + 100 split into /256 + 1 and %256).
std::string generateClientIP(int64_t index);
// SHA-256 of the text as 64 lower-case hex digits.
std::string fakeSha256(std::string_view text);

class Generator {
 public:
  Generator(const config::Config& config, GeneratorOptions options = {});
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  const config::Config& Config() const { return config_; }
  int batchModulus() const { return batchModulus_; }
  int clientCount() const;
  size_t activeMACCount() const;

  // ---- send slot and churn ----
  // Time until this device's slot second, with up to a second of jitter.
  std::chrono::milliseconds slotDelay();
  // True when the slot has come; false as soon as stop (or done, when given)
  // fires during the wait.
  bool WaitForSlot(const base::OneShot& stop, const base::OneShot* done = nullptr);
  ChurnEvent ChurnOnce();

  // ---- telemetry document ----
  std::string GenerateWAPIP() const;
  std::string generateBSSID(int offset) const;
  std::string generateRandomMAC();
  json::Array generateMockAssociations(int count, int offset, const std::string& bssid, std::string_view band);
  // (rx_rate, tx_rate): one set of draws, two equal objects.
  std::pair<json::Object, json::Object> generateRateObjects(std::string_view band);
  RadioEnvironment radioEnvironment(std::string_view band, double temperatureBase);
  json::Object generateUnit(int64_t uptime);
  // The "/usr/share/ucentral/telemetry.uc" item; safe to call from two threads.
  json::Value GenerateTelemetry(int64_t uptime);
  int firmwareDelaySeconds() const { return 62 + 14 * batchModulus_; }

  // ---- simulated events ----
  json::Value GenerateHostapdEvent(std::string_view event, std::string_view addr, std::string_view bssid) const;
  json::Value GenerateClientDisconnect(std::string_view iface, std::string_view mac) const;
  json::Value GenerateClientExperiencePing(std::string_view target, int vlanID, std::string_view tunnelPeer) const;
  json::Value GenerateUnderlayGatewayPing(std::string_view target) const;
  json::Value GenerateHostapdHealthCheck(std::string_view port, std::string_view iface,
                                         std::string_view status) const;
  json::Value GenerateHostapdHealthHeartbeat(int total, int healthy, int degraded, int failed) const;
  json::Value GenerateServiceWatchdog(std::string_view service, bool success, int restartCount) const;
  std::vector<NeighborBSS> simulatedNeighbors() const;
  json::Value GenerateRrmScanDump() const;
  json::Value GenerateWifiscanRaw() const;
  json::Value GeneratePstoreSync(std::string_view kind, int64_t uptime) const;
  json::Value GenerateClientVersionSync() const;
  json::Value GenerateCapabilities() const;
  json::Value GenerateLogread() const;

  // ---- firmware upgrade ----
  json::Value GenerateFirmwareSha256Verification(std::string_view version, bool success) const;
  json::Value GenerateFirmwareUpgradeScheduled(std::string_view version) const;
  json::Value GenerateFirmwareUpgradeStarting(std::string_view version) const;
  json::Value GenerateFirmwareUpgradeCancelled(std::string_view version) const;

  // Whole seconds since the epoch from the generator's clock.
  int64_t nowSeconds() const;

 private:
  std::string stableMAC(int index);

  const config::Config& config_;
  telemetry::Random& random_;
  WallClock now_;
  WiredSources wired_;

  mutable std::shared_mutex mu_;  // guards clientCount_, stableMACs_, activeMACs_
  int clientCount_ = 0;
  const int batchModulus_;
  std::unordered_map<int, std::string> stableMACs_;
  std::vector<std::string> activeMACs_;
};

// NewGenerator(config) as the client builds it.
std::unique_ptr<Generator> NewGenerator(const config::Config& config, GeneratorOptions options = {});

}  // namespace strandel::simulated_ap

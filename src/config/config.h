#pragma once

// The configuration file and the runtime state shared by every part of the
// agent for the life of the process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace strandel::config {

struct APConfig {
  std::string DeviceType;
  std::string SerialNumber;
  std::string MACAddress;
  std::string Model;
  std::string FirmwareVersion;
  std::string StrandelVersion;
  std::string HardwareVersion;
  std::string Manufacturer;
  std::vector<std::string> Capabilities;
};

// The management address the device reports: "10.0.21.N", N the first
// byte of the SHA-256 digest of the MAC address text as configured (no
// case folding).
std::string GenerateWAPIP(std::string_view macAddress);

struct ConnectionConfig {
  std::string Host;
  int32_t Port = 0;
  std::string Path;
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  int32_t ReconnectInterval = 0;
  int32_t HeartbeatInterval = 0;
  std::vector<std::string> Endpoints;
  // Ask the controller's admission endpoint before connecting.
  bool HonorAdmissionGate = false;
  // A pushed agent-version change ends the session and reconnects, paced
  // across the site.
  bool ClientUpgradeReconnect = false;

  // "wss://%s:%d%s"
  std::string URLForHost(const std::string& host) const;
  std::string GetURL() const { return URLForHost(Host); }
  // The certificate store's folder: the one cert_file is in.
  std::string CertDir() const;
};

// What a port of 0 and an empty path stand for, in a loaded file and
// without one.
inline constexpr int32_t kDefaultPort = 443;
inline constexpr const char* kDefaultPath = "/cable";

struct MonitoringConfig {
  int32_t HealthStateInterval = 0;
  int32_t VersionReportInterval = 0;
  int32_t ConnectionStatusInterval = 0;
  int32_t ClientCountInterval = 0;
  int32_t WebSocketKeepalive = 0;
  bool FileMonitorEnabled = false;
};

// Seconds. A loaded file that leaves a period out, or gives one that is
// zero or less, gets the first pair; without a loaded file start-up fills
// in the second (app's FillStartupDefaults).
inline constexpr int32_t kDefaultHealthStateInterval = 60;
inline constexpr int32_t kDefaultWebSocketKeepalive = 60;
inline constexpr int32_t kNoFileHealthStateInterval = 30;
inline constexpr int32_t kNoFileWebSocketKeepalive = 15;

struct ResourceLimits {
  int32_t SharedThreadPoolWorkers = 0;
  int32_t CompressionLevel = 0;
};

struct SimulationConfig {
  int32_t InitialClients = 0;
  int32_t MaxClients = 0;
  double ClientArrivalRate = 0;
  double MemoryUsageBase = 0;
  double CPUUsageBase = 0;
  double TemperatureBase = 0;
  // Bytes. The file holds 32-bit integers; the wider type keeps arithmetic
  // on them (used = total - free, percentages) free of overflow.
  int64_t MemoryTotal = 0;
  int64_t MemoryFree = 0;
  int64_t MemoryAvailable = 0;
  std::vector<double> LoadAverage;
  bool FirmwareUpgradeFails = false;
  bool PstoreSyncEnabled = false;
  // What a file wrote under the switches' old names, before they moved to
  // Connection; only the loader reads them, to fill Connection's.
  bool HonorAdmissionGate = false;
  bool ClientUpgradeReconnect = false;
  bool ReconnectJitter = false;
};

struct RadioConfig {
  std::string Phy;
  std::string Band;
  int32_t Channel = 0;
  int32_t ChannelWidth = 0;
  int32_t TxPower = 0;
  std::string Country;
};

struct InterfaceConfig {
  std::string Name;
  std::string SSID;
  std::string Mode;
  std::string Radio;
  std::string Security;
  bool Enabled = false;
};

// What the controller tells the agent at run time. Every operation takes
// the lock for its whole duration and never calls out while holding it.
class RuntimeState {
 public:
  RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  bool PstoreMarkIfNew(const std::string& key);
  void SetStrandelVersion(const std::string& version);
  std::string StrandelVersion() const;
  void SetDiscoveredEndpoints(const std::vector<std::string>& lb, const std::vector<std::string>& failover);
  void SetRebalanceTarget(const std::string& host);
  std::string RebalanceTarget() const;
  void ClearRebalanceTargetIfMatches(const std::string& host);
  // Order of hosts to try; see Config::CandidateHosts.
  std::vector<std::string> CandidateHosts(const std::vector<std::string>& endpoints,
                                          const std::string& host) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lbHosts_;
  std::vector<std::string> failoverHosts_;
  std::string rebalanceTarget_;
  std::unique_ptr<std::set<std::string>> pstoreSeen_;  // created on first use
  std::string strandelVersion_;
  // Seeded once per state from the system's random source, so the order of
  // equal-weight hosts differs between processes (and devices). A small
  // engine: it only shuffles a few hosts, and a fleet keeps one per device.
  mutable std::minstd_rand rng_;
};

struct Config {
  APConfig AP;
  ConnectionConfig Connection;
  MonitoringConfig Monitoring;
  ResourceLimits Resources;
  SimulationConfig Simulation;
  std::vector<RadioConfig> Radios;
  std::vector<InterfaceConfig> Interfaces;

  // Shared so that the copies start-up hands around all see one state.
  std::shared_ptr<RuntimeState> runtime = std::make_shared<RuntimeState>();

  // Checks required values and fills port 443 and path "/cable".
  base::Status Validate();

  bool PstoreMarkIfNew(const std::string& key) { return runtime->PstoreMarkIfNew(key); }
  // strandelVersion, else the file's strandel_version, else "1.0.0".
  std::string CurrentStrandelVersion() const;
  void SetStrandelVersion(const std::string& v) { runtime->SetStrandelVersion(v); }
  void SetDiscoveredEndpoints(const std::vector<std::string>& lb, const std::vector<std::string>& fo) {
    runtime->SetDiscoveredEndpoints(lb, fo);
  }
  void SetRebalanceTarget(const std::string& host) { runtime->SetRebalanceTarget(host); }
  void ClearRebalanceTargetIfMatches(const std::string& host) {
    runtime->ClearRebalanceTargetIfMatches(host);
  }
  std::vector<std::string> CandidateHosts() const {
    return runtime->CandidateHosts(Connection.Endpoints, Connection.Host);
  }
};

inline constexpr const char* kDefaultStrandelVersion = "1.0.0";

// Reads, parses, defaults and validates the file at path. Errors:
// "read config file: ...", "parse config: ...", "validate config: ...".
// Never returns a partly filled Config.
base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path);
// Parses configuration JSON text and fills the file defaults (intervals,
// simulated memory and load, radio channel widths); no validation. The
// error is the bare decoding error, LoadConfig adds the context.
base::Result<std::shared_ptr<Config>> ParseConfig(std::string_view text);

}  // namespace strandel::config

#pragma once

// Expected-state executor: decodes a ZAD expected-state document ("Schema
// v8") and reconciles the switch with it through the device tools (uci, ip,
// bridge, ubus, init scripts) and /etc/shadow.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/device.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"

namespace strandel::safeapply {
class Guard;
}

namespace strandel::executor {

using base::Result;
using base::Status;

struct ZADDeviceInfo {
  int64_t ID = 0;
  std::string Name;
  std::string MAC;
};

// Desired settings of one port. The optional fields tell "not given" apart
// from zero or false.
struct ZADPort {
  std::optional<int64_t> UntaggedVLAN;
  std::vector<int64_t> TaggedVLANs;
  std::string AdminStatus;
  std::string RadiusAuthentication;
  std::string PoEStatus;
  std::optional<int64_t> PoEPriority;
  std::optional<bool> STPEdgePort;
  std::optional<bool> STPBPDUGuard;
};

struct ZADWiredRadiusConfig {
  std::string NasIdentifier;
  std::string AuthServerAddr;
  int64_t AuthServerPort = 0;
  std::string AuthServerSecret;
  std::string AcctServerAddr;
  int64_t AcctServerPort = 0;
  std::string AcctServerSecret;
  bool MacAddressBypass = false;
  int64_t ReauthPeriod = 0;
};

struct OLSSTPConfig {
  bool Enabled = false;
  int64_t Priority = 0;
};

struct ZADRootCredentials {
  std::string PasswordHash;
};

struct ZADCredentialsConfig {
  int64_t Schema = 0;
  ZADRootCredentials Root;
};

struct ZADExpectedState {
  int64_t SchemaVersion = 0;
  ZADDeviceInfo Device;
  std::vector<std::string> Capabilities;
  std::vector<int64_t> VLANs;
  // Absent and empty differ: the PoE provider stays silent without ports.
  // Ordered by name so that every run visits the ports the same way.
  std::optional<std::map<std::string, ZADPort>> Ports;
  std::optional<ZADWiredRadiusConfig> WiredRadius;
  std::optional<OLSSTPConfig> STP;
  std::optional<ZADCredentialsConfig> Credentials;
  std::optional<json::Object> VexloEndpoints;
  std::string GeneratedAt;
};

// Strict decoding: unknown keys are ignored, keys match without regard to
// letter case, null or absence leaves the zero value, and any value of the
// wrong type (a fraction where an integer is expected included) fails the
// whole document.
Result<ZADExpectedState> DecodeExpectedState(std::string_view document);

// The receiver of the providers. Keeps no state between calls.
class Executor {
 public:
  Executor() = default;
  // `root` resolves /etc/shadow and the init scripts; `runner` starts tools.
  Executor(base::DeviceRoot root, base::ProcessRunner runner)
      : root_(std::move(root)), runner_(std::move(runner)) {}

  std::string DeviceType;
  bool WiredRadiusEnabled = false;
  // The stop signal, or null. A provider that has begun runs to its end as
  // one base::ToolSequence (the signal only bounds the time its rest may
  // take); the providers after it are not begun.
  const base::OneShot* stopSignal = nullptr;
  // With a guard, the committed content of every package a provider may
  // commit is kept before it runs, so that a change after which the
  // controller is not reached is rolled back; a provider whose packages
  // cannot be kept is not run.
  safeapply::Guard* guard = nullptr;

  // Decodes the document and runs the providers its capability list names,
  // in list order. Fails when the document cannot be decoded, in which case
  // nothing on the device is touched, or when the stop signal kept
  // providers from running (kStopped).
  [[nodiscard]] Status ApplyPushState(std::string_view document);

  [[nodiscard]] Status ApplyVLANs(const ZADExpectedState& st);
  [[nodiscard]] Status ApplyPoE(const ZADExpectedState& st);
  [[nodiscard]] Status ApplySTP(const ZADExpectedState& st);
  [[nodiscard]] Status ApplyWiredRadius(const ZADExpectedState& st);
  [[nodiscard]] Status ApplyCredentials(const ZADExpectedState& st);
  [[nodiscard]] Status ApplyAdminStatus(const ZADExpectedState& st);

  // The "lan" port that carries the default route, or "lan1".
  std::string detectMgmtUplinkPort() const;

  const base::DeviceRoot& Root() const { return root_; }
  const base::ProcessRunner& Runner() const { return runner_; }

 private:
  // Runs a device tool, waiting for it at most base::ToolTimeLimit().
  base::ProcessResult Run(std::vector<std::string> argv, bool captureOut = false) const;
  // Runs an init script such as "/etc/init.d/network" below the device root.
  void ReloadService(std::string_view initScript) const;
  // Deletes the lockwickd sections that name a port (wired RADIUS).
  void DeletePortSections() const;
  // Removes the placed ports from the provider's VLAN sections it did not
  // write in this run; the number of sections changed.
  int DropStaleMemberships(const std::set<std::string, std::less<>>& placed,
                           const std::set<std::string, std::less<>>& written) const;

  base::DeviceRoot root_;
  base::ProcessRunner runner_;
};

// "port0".."port7" for "lan1".."lan8"; empty for every other name.
std::string mapPortToPoESection(std::string_view portName);

// UCI helpers: `uci` run directly (no shell), within the runner's time limit.
// Output trimmed; empty when the option is missing or the tool fails.
std::string uciGet(const base::ProcessRunner& runner, const std::string& key);
Status uciSet(const base::ProcessRunner& runner, const std::string& key, const std::string& value);
Status uciCommit(const base::ProcessRunner& runner, const std::string& package);
bool uciSectionExists(const base::ProcessRunner& runner, const std::string& package,
                      const std::string& section);

// The one-shot command-line mode: reads the file at `path` and applies it
// with an executor for a switch with wired RADIUS enabled. Returns the
// process exit status (0 on success, 1 after a logged fatal line).
// `stop` may be null; see Executor::stopSignal.
int RunApplyPushStateFile(const std::string& path, const base::OneShot* stop = nullptr);

}  // namespace strandel::executor

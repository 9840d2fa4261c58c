#include "app/startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/flags.h"
#include "app/run_loop.h"
#include "app/signals.h"
#include "base/log.h"
#include "base/shadow.h"
#include "base/text.h"
#include "certmgr/certmgr.h"
#include "certmgr/store.h"
#include "client/device_context.h"
#include "client/status.h"
#include "executor/executor.h"
#include "qualification/qualification.h"
#include "safeapply/safeapply.h"

namespace strandel::app {

namespace {

void DefineFlags(FlagSet& fs, Options& o) {
  fs.String("config", &o.configPath, kDefaultConfigPath, "Configuration file path");
  fs.Bool("version", &o.version, false, "Show version");
  fs.String("vexlo", &o.vexlo, "", "Vexlo management host override (e.g. vexlo.example.com)");
  fs.String("cert-dir", &o.certDir, kDefaultCertDir, "Directory for storing client certificates");
  fs.String("serial", &o.serial, "", "Override device serial number");
  fs.String("mac", &o.mac, "", "Override device MAC address");
  fs.String("model", &o.model, "", "Override device model (e.g. tessaly,kvt540c-2qqx)");
  fs.String("device-type", &o.deviceType, "", "Override device type ('access_point' or 'switch')");
  fs.String("apply-push-state-file", &o.applyPushStateFile, "",
            "Path to a Schema v8 expected_state JSON file to parse and apply natively");
  fs.Bool("run-qualification", &o.runQualification, false,
          "Run on-demand switch self-qualification and exit");
  fs.String("uuid", &o.uuid, "", "Optional tracking UUID for qualification run");
  fs.Bool("status", &o.status, false,
          "Print the running agent's status (controller, session, certificate) and exit");
  fs.Bool("json", &o.json, false, "With -status: print the status as JSON");
  fs.String("fleet", &o.fleet, "",
            "Run this many simulated access points in one process (identities derived from the ap section)");
  fs.String("fleet-rate", &o.fleetRate, "20", "With -fleet: devices started per second");
  fs.String("fleet-first", &o.fleetFirst, "1",
            "With -fleet: the first device's number, to run one fleet in several processes (shards)");
  fs.String("fleet-verbose", &o.fleetVerbose, "", "With -fleet: print this device's own lines (by serial)");
}

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// mkdir -p with the given mode for every directory it creates.
bool MakeDirs(const std::string& dir, mode_t mode, std::string& why) {
  if (dir.empty()) {
    why = "mkdir : " + std::string(std::strerror(ENOENT));
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    why = "mkdir " + dir + ": " + std::strerror(ENOTDIR);
    return false;
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(parent.substr(0, slash), mode, why)) return false;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    why = "mkdir " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string JoinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string DirName(std::string_view path) { return std::string(path.substr(0, path.rfind('/'))); }

// Packages are restored from rollback snapshots whatever their name; a UCI
// package name is letters, digits, '_' and '-'. uci's own temporary files
// (".name.uci-XXXXXX") do not match the atomic write's pattern anyway.
bool IsUciPackageName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsStoreFileName(std::string_view name) {
  return name == certmgr::kCertFileName || name == certmgr::kKeyFileName || name == certmgr::kCAFileName;
}

void LogRemoved(const std::vector<std::string>& paths, base::Logger& log) {
  for (const auto& path : paths) {
    log.Printf("Removed stale temporary file %s (left by an interrupted write)", path.c_str());
  }
}

}  // namespace

std::optional<int> LockCertDir(const std::string& certDir, base::FolderLock& lock) {
  auto taken = base::FolderLock::TryLock(certDir);
  if (!taken) {
    // A folder the agent cannot lock (a file system without locks) must not
    // keep the device unmanaged.
    base::Log().Printf(
        "Cannot lock certificate directory %s (%s), starting without a guard against a second agent",
        certDir.c_str(), taken.error().Message().c_str());
    return std::nullopt;
  }
  if (!taken->has_value()) {
    base::Log().Printf("Another strandel agent is already running with certificate directory %s, exiting",
                       certDir.c_str());
    return 1;
  }
  lock = std::move(**taken);
  return std::nullopt;
}

void RemoveStaleCertDirTempFiles(const std::string& certDir, base::Logger& log) {
  // The store stages a new set in a folder of its own; earlier agents wrote
  // the three files in place, and an upgrade may find their leftovers.
  LogRemoved(base::RemoveStaleTempFiles(certDir, IsStoreFileName), log);
}

void RemoveStaleTempFiles(const base::DeviceRoot& root, const std::string& certDir) {
  RemoveStaleCertDirTempFiles(certDir, base::Log());
  auto named = [](std::vector<std::string_view> names) {
    return [names = std::move(names)](std::string_view target) {
      return std::find(names.begin(), names.end(), target) != names.end();
    };
  };
  const std::string_view statusFile = client::kStatusFile;
  const struct {
    std::string dir;
    std::function<bool(std::string_view)> ours;
  } folders[] = {
      {root.Path("/etc/config"), IsUciPackageName},
      {root.Path(DirName(safeapply::kPendingPath)),
       named({BaseName(safeapply::kPendingPath), BaseName(safeapply::kReportPath)})},
      // The credentials provider's backup sits beside the shadow file.
      {root.Path(DirName(base::kShadowPath)),
       named({BaseName(base::kShadowPath), BaseName(base::kShadowBackupPath)})},
      {root.Path(DirName(statusFile)), named({BaseName(statusFile)})},
  };
  for (const auto& f : folders) LogRemoved(base::RemoveStaleTempFiles(f.dir, f.ours), base::Log());
}

std::string UsageText() {
  Options o;
  FlagSet fs("strandel");
  DefineFlags(fs, o);
  return fs.Usage();
}

std::optional<int> ParseCommandLine(const std::vector<std::string>& args, Options& opts) {
  FlagSet fs("strandel");
  DefineFlags(fs, opts);
  const auto res = fs.Parse(args);
  switch (res.outcome) {
    case FlagSet::Outcome::kOk:
      return std::nullopt;
    case FlagSet::Outcome::kHelp:
      WriteStderr(fs.Usage());
      return 0;
    case FlagSet::Outcome::kError:
      WriteStderr(res.error + "\n" + fs.Usage());
      return 2;
  }
  return 2;
}

int RunQualificationMode(const std::string& uuid) { return qualification::RunQualificationMode(uuid); }

int RunApplyPushStateFileMode(const std::string& path) {
  // A stop signal lets the provider at work finish its changes; the
  // providers after it are not begun.
  base::OneShot stop;
  SignalTask signals(stop);
  return executor::RunApplyPushStateFile(path, &stop);
}

std::shared_ptr<config::Config> LoadConfigOrEmpty(const std::string& path) {
  auto loaded = config::LoadConfig(path);
  if (loaded) return *loaded;
  base::Log().Printf("No config file loaded (%s), using identity discovery defaults",
                     loaded.error().Message().c_str());
  return std::make_shared<config::Config>();
}

void ResolveControllerHost(config::Config& cfg, const std::string& vexloFlag, const base::DeviceRoot& root) {
  if (!vexloFlag.empty()) {
    cfg.Connection.Host = vexloFlag;
    return;
  }
  if (!cfg.Connection.Host.empty()) return;
  auto hint = root.ReadFile(kHostHintFile);
  if (!hint) return;
  const std::string host = base::TrimSpace(*hint);
  if (host.empty()) return;
  cfg.Connection.Host = host;
  base::Log().Printf("Discovered Vexlo host from %s: %s", kHostHintFile, host.c_str());
}

void FillStartupDefaults(config::Config& cfg) {
  if (cfg.Connection.Port == 0) cfg.Connection.Port = config::kDefaultPort;
  if (cfg.Connection.Path.empty()) cfg.Connection.Path = config::kDefaultPath;
  config::MonitoringConfig& m = cfg.Monitoring;
  if (m.HealthStateInterval == 0) m.HealthStateInterval = config::kNoFileHealthStateInterval;
  if (m.WebSocketKeepalive == 0) m.WebSocketKeepalive = config::kNoFileWebSocketKeepalive;
}

void ApplyIdentityOverrides(discovery::Identity& id, const Options& opts) {
  if (!opts.serial.empty()) id.SerialNumber = opts.serial;
  if (!opts.mac.empty()) id.MACAddress = opts.mac;
  if (!opts.model.empty()) id.Model = opts.model;
  if (!opts.deviceType.empty()) id.DeviceType = opts.deviceType;
}

void CopyIdentityToConfig(const discovery::Identity& id, config::Config& cfg) {
  cfg.AP.DeviceType = id.DeviceType;
  cfg.AP.SerialNumber = id.SerialNumber;
  cfg.AP.MACAddress = id.MACAddress;
  cfg.AP.Model = id.Model;
  cfg.AP.FirmwareVersion = id.FirmwareVersion;
  cfg.AP.Manufacturer = id.Manufacturer;
}

std::string PrepareCertDir(config::Config& cfg, const std::string& certDir, const std::string& fallback) {
  std::string dir = certDir;
  std::string why;
  if (!MakeDirs(dir, 0755, why)) {
    base::Log().Printf("Cannot create certificate directory %s (%s), using %s", dir.c_str(), why.c_str(),
                       fallback.c_str());
    dir = fallback;
    std::string ignored;
    (void)MakeDirs(dir, 0755, ignored);
  }
  cfg.Connection.CertFile = JoinPath(dir, certmgr::kCertFileName);
  cfg.Connection.KeyFile = JoinPath(dir, certmgr::kKeyFileName);
  cfg.Connection.CAFile = JoinPath(dir, certmgr::kCAFileName);
  return dir;
}

Daemon PrepareDaemon(const Options& opts, const base::DeviceRoot& root, const base::ProcessRunner& runner) {
  Daemon d;
  d.root = root;
  d.config = LoadConfigOrEmpty(opts.configPath);
  config::Config& cfg = *d.config;
  ResolveControllerHost(cfg, opts.vexlo, root);
  FillStartupDefaults(cfg);
  d.identity = discovery::DiscoverIdentity(cfg, root, runner);
  ApplyIdentityOverrides(d.identity, opts);
  CopyIdentityToConfig(d.identity, cfg);
  const auto& id = d.identity;
  base::Log().Printf("Discovered %s Identity: Serial=%s MAC=%s Model=%s Version=%s", id.DeviceType.c_str(),
                     id.SerialNumber.c_str(), id.MACAddress.c_str(), id.Model.c_str(),
                     id.FirmwareVersion.c_str());
  d.certDir = PrepareCertDir(cfg, opts.certDir);
  return d;
}

int RunDaemon(Daemon& d, client::StatusBoard& statusBoard) {
  // One guard for every run: a change pushed in one session is confirmed by
  // the next one, and a record left by an earlier process is timed too.
  const base::ProcessRunner runner;
  safeapply::Guard guard(d.root, runner, base::Log());
  client::DeviceOptions options;
  options.guard = &guard;
  options.status = &statusBoard;
  client::DeviceContext device(d.config, options);
  base::OneShot stop;
  SignalTask signals(stop);
  base::Log().Printf("Starting Strandel for %s %s (%s)", d.identity.DeviceType.c_str(),
                     d.config->AP.SerialNumber.c_str(), d.config->AP.Model.c_str());
  base::OneShot runsOver;
  std::thread watcher([&] { guard.Watch(runsOver); });
  const int status = RunSessions(device, stop);
  runsOver.Fire();
  watcher.join();
  // The service manager may take a while to start the agent again; a change
  // that cut the device off is undone before the process goes.
  if (status != 0 && !stop.Fired() && guard.HasPending()) {
    base::Log().Print(
        "⏳ Waiting for the last configuration change to be confirmed or rolled back before exiting");
    guard.Watch(stop, /*untilSettled=*/true);
  }
  // After an orderly stop no agent runs; after a failure the file stays and
  // -status shows the last state of an agent that is no longer running.
  if (status == 0) statusBoard.Stop();
  return status;
}

}  // namespace strandel::app

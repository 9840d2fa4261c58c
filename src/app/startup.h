#pragma once

// The agent's start-up: command line, one-shot modes and the preparation of
// the daemon (configuration, controller host, identity, certificate store).
// Each step is a function of its own so that it can be tested without
// starting the process; main.cpp strings them together.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/device.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sync.h"
#include "config/config.h"
#include "discovery/discovery.h"

namespace strandel::client {
class StatusBoard;
}

namespace strandel::app {

inline constexpr const char* kVersion = "1.0.34";
inline constexpr const char* kDefaultConfigPath = "wss_config.json";
inline constexpr const char* kDefaultCertDir = "/etc/quorlane_strandel";
inline constexpr const char* kFallbackCertDir = "./certs";
inline constexpr const char* kHostHintFile = "/tmp/dhcp-option-224";

struct Options {
  std::string configPath;
  bool version = false;
  std::string vexlo;
  std::string certDir;
  std::string serial;
  std::string mac;
  std::string model;
  std::string deviceType;
  std::string applyPushStateFile;
  bool runQualification = false;
  std::string uuid;
  bool status = false;
  bool json = false;
  // Fleet of simulated access points (app/fleet.h); empty: one agent.
  std::string fleet;
  std::string fleetRate;
  std::string fleetFirst;
  std::string fleetVerbose;
};

// Parses the arguments after the program name. When the process must end
// here (help, bad flag) the usage text and error have been written to
// standard error and the exit status is returned (0 for help, 2 for an
// error); otherwise nullopt.
std::optional<int> ParseCommandLine(const std::vector<std::string>& args, Options& opts);
// The usage text printed on -h and on command-line errors.
std::string UsageText();

// The one-shot modes; each returns the exit status.
int RunQualificationMode(const std::string& uuid);
int RunApplyPushStateFileMode(const std::string& path);

// What the daemon runs with once set-up is done.
struct Daemon {
  std::shared_ptr<config::Config> config;
  discovery::Identity identity;
  std::string certDir;    // where the certificate store lives
  base::DeviceRoot root;  // device paths, the rollback record among them
};

// The configuration at path, or an empty one (with a fresh runtime state)
// when it cannot be loaded; the reason is logged.
std::shared_ptr<config::Config> LoadConfigOrEmpty(const std::string& path);
// The controller host: the -vexlo flag, else the file's host, else the
// hint file under the device root.
void ResolveControllerHost(config::Config& cfg, const std::string& vexloFlag, const base::DeviceRoot& root);
// Defaults for values the file (or its absence) left zero.
void FillStartupDefaults(config::Config& cfg);
// Command-line identity overrides, taken as given.
void ApplyIdentityOverrides(discovery::Identity& id, const Options& opts);
// The identity replaces the configuration's description of the device.
void CopyIdentityToConfig(const discovery::Identity& id, config::Config& cfg);
// Creates the certificate directory (falling back to ./certs), points the
// configuration's certificate paths into it and returns the directory used.
std::string PrepareCertDir(config::Config& cfg, const std::string& certDir,
                           const std::string& fallback = kFallbackCertDir);

// Holds the certificate folder for the life of the process (while `lock`
// lives), so that a second agent started on the device (by hand beside the
// service manager, by an upgrade script) cannot share its store, its
// serial's session and its files. Returns the exit status 1 after logging
// why when another process holds it; nullopt to go on. A fleet holds the
// pattern's folder, the parent of all its devices' folders.
std::optional<int> LockCertDir(const std::string& certDir, base::FolderLock& lock);

// Removes the temporary files that an interrupted atomic write left beside
// the agent's own files: in the certificate folder, /etc/config,
// /etc/strandel, /etc (the shadow file) and the status file's folder, each
// under the device root but the certificate folder. Call it only while
// holding the lock: another agent's temporary files are in use.
void RemoveStaleTempFiles(const base::DeviceRoot& root, const std::string& certDir);
// The same for one certificate folder (a fleet device's).
void RemoveStaleCertDirTempFiles(const std::string& certDir, base::Logger& log);

// Everything between the command line and the first client run.
Daemon PrepareDaemon(const Options& opts, const base::DeviceRoot& root, const base::ProcessRunner& runner);

// The daemon's life after set-up; returns the exit status.
int RunDaemon(Daemon& d, client::StatusBoard& status);

}  // namespace strandel::app

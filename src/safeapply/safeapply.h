#pragma once

// Confirmed apply of pushed switch configuration.
//
// Before the agent changes one of the UCI packages that carry the switch's
// own management path, it keeps the committed content of each package in a
// pending-rollback record on persistent storage. The change stands only when
// the agent reaches its controller after the apply (a keepalive answered, or
// a new session whose subscription is confirmed) within a window; otherwise
// the kept content is put back and the reloads are repeated, by the running
// agent or by the next one to start. A rollback is kept as a report until a
// session has told the controller about it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/device.h"
#include "base/error.h"
#include "base/process.h"
#include "base/sync.h"

namespace strandel::base {
class Logger;
}  // namespace strandel::base

namespace strandel::safeapply {

// Device paths of the two records. /etc survives a reboot, unlike /tmp.
inline constexpr std::string_view kPendingPath = "/etc/strandel/rollback.json";
inline constexpr std::string_view kReportPath = "/etc/strandel/rollback-report.json";

// How long a change waits for the controller to be reached: a slow switch
// reloads its network in well under a minute and a reconnect (welcome,
// subscription) takes seconds more. Scaled by STRANDEL_TEST_TIME_SCALE.
inline constexpr std::chrono::seconds kConfirmWindow{180};

// What the applies may change, and what they may have reloaded. A record
// naming anything else is not trusted.
bool KnownPackage(std::string_view name);
bool KnownReload(std::string_view name);

// The command line that repeats a named reload: "network" and "poe" reload
// through ubus, every other name is an init script.
std::vector<std::string> ReloadCommand(const base::DeviceRoot& root, std::string_view reload);

struct PackageSnapshot {
  std::string package;   // "network"
  bool existed = false;  // false: there was no committed file
  std::string content;   // the committed file, byte for byte
};

// The pending-rollback record.
struct Pending {
  std::string source;        // which apply made it: "push_state", "expected_state"
  bool applied = false;      // false while the apply is still running
  int64_t createdAtMs = 0;   // wall clock, first snapshot
  int64_t appliedAtMs = 0;   // wall clock, end of the latest apply
  int64_t windowMs = 0;      // the confirmation window that applies
  std::vector<PackageSnapshot> snapshots;  // the oldest content of each package
  std::vector<std::string> reloads;        // union of what the applies reloaded

  std::vector<std::string> Packages() const;
};

// A rollback the controller has not been told about yet.
struct Report {
  int64_t rolledBackAtMs = 0;  // wall clock
  std::string source;
  std::vector<std::string> packages;
  std::string reason;
};

std::string EncodePending(const Pending& p);
base::Result<Pending> DecodePending(std::string_view text);
std::string EncodeReport(const Report& r);
base::Result<Report> DecodeReport(std::string_view text);

// One per process, shared by every run and by the one-shot apply mode. Begin
// and Applied are called by the thread that applies; Reached may be called
// from any thread, the io thread included (it only records the moment);
// Watch is the body of the thread that confirms and rolls back.
class Guard {
 public:
  Guard(base::DeviceRoot root, const base::ProcessRunner& runner, base::Logger& log);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Before an apply changes `packages`: keeps the committed content of every
  // one that the pending record does not hold yet (an earlier unconfirmed
  // snapshot is the last known good state and wins), and marks the record
  // as applying. Fails when the record cannot be written; the caller then
  // applies nothing.
  [[nodiscard]] base::Status Begin(const std::vector<std::string>& packages, std::string_view source);
  // After the apply's last reload; the confirmation window starts now.
  void Applied(const std::vector<std::string>& reloads);
  // The controller was reached now: a frame arrived from it or a
  // subscription was confirmed. Only what arrives after a short settling
  // time past the apply counts (a reload takes effect in the background).
  void Reached();

  // Confirms or rolls back what is due, then returns when the next check is
  // due; never blocks beyond one bounded restore.
  std::chrono::steady_clock::time_point Check();
  // Calls Check until `stop` fires, sleeping in between; with untilSettled
  // also returns once no change waits for confirmation (or its restore
  // failed), for a process that is about to end.
  void Watch(const base::OneShot& stop, bool untilSettled = false);
  // Wakes Watch early (a record was written or the controller reached).
  void Wake();

  // The rollback not yet reported, if any; ClearReport removes it once the
  // report is queued for the controller.
  std::optional<Report> UnreportedRollback();
  void ClearReport();

  // Whether a change is waiting for confirmation (tests, status).
  bool HasPending();

 private:
  bool rollBack(const Pending& p, const std::string& reason);
  std::optional<Pending> loadPending();

  base::DeviceRoot root_;
  const base::ProcessRunner& runner_;
  base::Logger& log_;

  std::mutex mu_;  // guards the records on disk and the fields below
  // The record being timed: its deadline on the steady clock is fixed when
  // it is first seen applied, so wall-clock steps do not move it.
  int64_t timedCreatedAtMs_ = -1;
  int64_t timedAppliedAtMs_ = -1;
  std::chrono::steady_clock::time_point deadline_{};
  // A restore that failed is tried again only by the next process.
  bool restoreFailed_ = false;
  // This process's own apply: running, and when its latest one ended.
  bool applyingHere_ = false;
  int64_t appliedHereWallMs_ = -1;
  std::chrono::steady_clock::time_point appliedHereSteady_{};

  // When the controller was last reached. A lock rather than 64-bit
  // atomics, which 32-bit MIPS lacks.
  std::mutex reachMu_;
  int64_t reachedWallMs_ = 0;
  int64_t reachedSteadyNs_ = 0;

  base::Waker waker_;
};

}  // namespace strandel::safeapply

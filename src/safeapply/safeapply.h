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
#include <functional>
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

// Every reload an apply of `package` may run: the record names them before
// the first commit, so a rollback after a crash in the middle of an apply
// still puts the restored files into effect.
std::vector<std::string> ReloadsOf(std::string_view package);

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
  std::string source;                      // which apply made it: "push_state", "expected_state"
  bool applied = false;                    // false while the apply is still running
  int64_t createdAtMs = 0;                 // wall clock, first snapshot
  int64_t appliedAtMs = 0;                 // wall clock, end of the latest apply
  int64_t windowMs = 0;                    // the confirmation window that applies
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

  bool operator==(const Report&) const = default;
};

std::string EncodePending(const Pending& p);
base::Result<Pending> DecodePending(std::string_view text);
std::string EncodeReport(const Report& r);
base::Result<Report> DecodeReport(std::string_view text);
// The report file: one report is written as one object (the form older
// agents wrote and read); several, when a rollback happens before the
// last one was delivered, as an array of them.
std::string EncodeReports(const std::vector<Report>& reports);
base::Result<std::vector<Report>> DecodeReports(std::string_view text);

// The guard's waits. Default(): the nominal ones, shortened by the test time
// scale for the integration tests; unit tests pass their own.
struct Timing {
  std::chrono::milliseconds window{kConfirmWindow};
  // netifd applies a reload in the background after `ubus call network
  // reload` has returned, so an answer from the controller in the first
  // seconds after the apply may still have used the old configuration.
  std::chrono::milliseconds settle{std::chrono::seconds(10)};
  // How often the watcher looks at the record when nothing wakes it, so a
  // record written by the one-shot apply mode of another process is seen,
  // and a record that could not be written is written again.
  std::chrono::milliseconds idleCheck{std::chrono::seconds(30)};

  static Timing Default();
};

// One per process, shared by every run and by the one-shot apply mode. Begin
// and Applied are called by the thread that applies; Reached may be called
// from any thread, the io thread included (it only records the moment);
// Watch is the body of the thread that confirms and rolls back.
class Guard {
 public:
  Guard(base::DeviceRoot root, const base::ProcessRunner& runner, base::Logger& log,
        Timing timing = Timing::Default());
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Before an apply changes `packages`: keeps the committed content of every
  // one that the pending record does not hold yet (an earlier unconfirmed
  // snapshot is the last known good state and wins), and marks the record
  // as applying. Fails when the record cannot be written; the caller then
  // applies nothing.
  [[nodiscard]] base::Status Begin(const std::vector<std::string>& packages, std::string_view source);
  // After the apply's last reload; the confirmation window starts now. A
  // record that cannot be written is kept in memory and written again by
  // the watcher: this process knows the apply ended and times it itself.
  void Applied(const std::vector<std::string>& reloads);
  // The controller was reached now: a frame arrived from it or a
  // subscription was confirmed. Only what arrives a short settling time
  // after the apply counts (a reload takes effect in the background); for a
  // record left by an earlier process, a settling time after this process
  // took it over. Judged on this process's monotonic clock, so a wall
  // clock stepped back cannot make contact look older than the change.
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

  // The rollbacks not yet reported, oldest first. ClearReports removes the
  // given ones once their frame was written to the controller's connection;
  // any that came after them stay.
  std::vector<Report> UnreportedRollbacks();
  void ClearReports(const std::vector<Report>& delivered);
  // Called (on the watcher's thread, without the guard's locks held) after
  // each rollback, so a session that is up reports it at once. Empty: none.
  void SetRollbackListener(std::function<void()> listener);

  // Whether a change is waiting for confirmation (tests, status).
  bool HasPending();

 private:
  // Confirms or rolls back with mu_ held; true when a rollback was done.
  bool Check(std::chrono::steady_clock::time_point& next);
  bool RollBack(const Pending& p, const std::string& reason);
  std::optional<Pending> LoadPending();
  std::vector<Report> LoadReports();
  // The reports on file followed by those that could not be written yet.
  std::vector<Report> AllReports();
  // Writes `reports` as the report file (removes it when empty); on
  // success nothing is left unwritten.
  base::Status SaveReports(const std::vector<Report>& reports);
  bool Settled();

  base::DeviceRoot root_;
  const base::ProcessRunner& runner_;
  base::Logger& log_;
  const Timing timing_;

  std::mutex mu_;  // guards the records on disk and the fields below
  // This process's own record, from its first Begin until it is confirmed
  // or rolled back. What this process knows wins over the file, which may
  // be behind when a write failed (a full /etc): unsaved_ says so, and the
  // watcher writes it again.
  std::optional<Pending> own_;
  bool unsaved_ = false;
  // Rollback reports that could not be written (a full /etc): kept here
  // until a write succeeds or the controller has them, so a rollback is
  // never left unreported while this process lives.
  std::vector<Report> unsavedReports_;
  bool applyingHere_ = false;
  // Confirmed, but its record could not be removed yet.
  bool confirmedHere_ = false;
  std::chrono::steady_clock::time_point appliedHereSteady_{};
  // A record of an earlier process, timed from when this process took it
  // over: the deadline on the steady clock is fixed then, so wall-clock
  // steps do not move it.
  int64_t timedCreatedAtMs_ = -1;
  int64_t timedAppliedAtMs_ = -1;
  std::chrono::steady_clock::time_point takenOver_{};
  std::chrono::steady_clock::time_point deadline_{};
  // A restore that failed is tried again only by the next process.
  bool restoreFailed_ = false;

  // When the controller was last reached (steady clock). A lock rather than
  // 64-bit atomics, which 32-bit MIPS lacks.
  std::mutex reachMu_;
  int64_t reachedSteadyNs_ = 0;

  std::mutex listenerMu_;
  std::function<void()> listener_;

  base::Waker waker_;
};

}  // namespace strandel::safeapply

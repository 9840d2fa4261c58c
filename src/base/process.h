#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace strandel::base {

class Logger;
class OneShot;

// The longest any tool may run unless its command names a limit of its own.
// A healthy `uci commit` on a 580 MHz MIPS takes well under a second and a
// network or lldpd reload a few seconds, twenty at the very worst while the
// switch reprograms its ports; a minute leaves that room three times over
// and still lets a hung tool cost the session one reconnect, not the device.
inline constexpr std::chrono::seconds kToolTimeLimit{60};
// kToolTimeLimit as actually waited (base::ScaledBound).
std::chrono::milliseconds ToolTimeLimit();

// Raises the soft limit on open files to the hard limit (what the operator
// allows): a process holding a session per simulated device needs more
// than the usual 1024. Ok when raised or already there; the error names
// the limit it stayed at.
[[nodiscard]] Status RaiseDescriptorLimit();

// Sizes the kernel's table of this process's waiting threads for about
// `waiters` of them. Since Linux 6.17 a process has a table of its own,
// sized by the CPUs (16 slots on two): with thousands of threads asleep in
// it, every wake-up walks hundreds of unrelated sleepers, and at 10,000
// devices that walk was half the fleet's CPU. Returns the slots the kernel
// accepted: 0 where it has no such table (all threads share the system's),
// or where it refused the size.
int SizeFutexTable(size_t waiters);

// The CPUs this process may run on: its affinity mask (a `taskset` or a
// cgroup's cpuset), not every CPU the machine has online. At least 1.
unsigned UsableCpus();

// One tool invocation. The program is found through the search path unless
// argv[0] holds a slash; no shell is involved unless argv says "sh -c".
// The process leads a process group of its own and every kill (time limit,
// stop) goes to that whole group: killing the shell of "sh -c 'a | xargs b'"
// alone would leave its pipeline running.
struct Command {
  std::vector<std::string> argv;
  std::optional<std::string> stdinText;  // none: /dev/null
  bool captureStdout = true;
  bool captureStderr = false;  // discarded when false
  // Kill the process group (SIGKILL) when the process outlives this; none:
  // ToolTimeLimit(). Such a kill is logged.
  std::optional<std::chrono::milliseconds> timeout;
  // After the process ended (or was killed) keep reading its pipes at most
  // this long; a grandchild holding them open must not wedge the caller.
  std::chrono::milliseconds drainGrace{3000};
  // Keep at most this many bytes of each stream; the rest is read and dropped.
  size_t outputCap = 16u << 20;
  // Kill the process group when this fires.
  const OneShot* stop = nullptr;
};

struct ProcessResult {
  bool started = false;    // false: the program could not be started
  std::string startError;  // why it could not start
  bool exited = false;     // ended by exit(); exitStatus is valid
  int exitStatus = -1;
  int signal = 0;         // ended by this signal
  bool timedOut = false;  // killed because of the timeout
  bool stopped = false;   // killed because `stop` fired
  std::string out;        // captured standard output
  std::string err;        // captured standard error
  size_t outDropped = 0;  // bytes beyond outputCap
  size_t errDropped = 0;

  // Started and exited with status 0.
  bool Success() const { return started && exited && exitStatus == 0; }
};

class ToolSequence;

// Runs device tools. Stateless apart from the search path, so one instance
// can be shared by every thread.
class ProcessRunner {
 public:
  // An empty searchPath uses the PATH of the environment at each call.
  explicit ProcessRunner(std::string searchPath = "") : searchPath_(std::move(searchPath)) {}

  ProcessResult Run(const Command& cmd) const;

  // A copy whose every Run is a step of `seq`, which must outlive the copy
  // and is used by one thread at a time.
  ProcessRunner In(ToolSequence& seq) const {
    ProcessRunner r(*this);
    r.seq_ = &seq;
    return r;
  }

  // Convenience: argv, stdout captured and trimmed of surrounding white
  // space; an error when it cannot start or exits non-zero.
  Result<std::string> Output(const std::vector<std::string>& argv) const;

  // The program path Run would start for `name`, or empty when the search
  // path holds no executable of that name.
  std::string LookPath(const std::string& name) const;

 private:
  ProcessResult RunOne(const Command& cmd) const;

  std::string searchPath_;
  ToolSequence* seq_ = nullptr;
};

// The tools of one change to the device: a pushed switch configuration, one
// provider of the expected state. Stopping such a change halfway leaves the
// switch worse than either end (VLAN sections deleted but not rebuilt,
// staged but not committed), so a sequence that has begun is carried to its
// end even after the stop: its steps are not killed by a stop signal.
// It still cannot hold up the agent: each step gets at most
// ToolTimeLimit(), and once `end` fired the rest of the sequence gets
// ToolTimeLimit() in all, counted from the firing; a step still running
// then is killed, and the steps after it are not started.
class ToolSequence {
 public:
  // `end` may be null (never fires); `log` receives the line that tells the
  // sequence was cut short; `limit` replaces ToolTimeLimit() (tests).
  ToolSequence(const OneShot* end, Logger& log, std::optional<std::chrono::milliseconds> limit = std::nullopt)
      : end_(end), log_(log), limit_(limit ? *limit : ToolTimeLimit()) {}
  ToolSequence(const ToolSequence&) = delete;
  ToolSequence& operator=(const ToolSequence&) = delete;

  // Steps that were not started because the time after `end` ran out.
  size_t Skipped() const { return skipped_; }

 private:
  friend class ProcessRunner;
  // Fits cmd into the sequence; false: it must not start.
  bool Admit(Command& cmd);

  const OneShot* end_;
  Logger& log_;
  const std::chrono::milliseconds limit_;
  std::optional<std::chrono::steady_clock::time_point> cutoff_;
  size_t skipped_ = 0;
};

}  // namespace strandel::base

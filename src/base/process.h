#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace strandel::base {

class OneShot;

// One tool invocation. The program is found through the search path unless
// argv[0] holds a slash; no shell is involved unless argv says "sh -c".
struct Command {
  std::vector<std::string> argv;
  std::optional<std::string> stdinText;  // none: /dev/null
  bool captureStdout = true;
  bool captureStderr = false;  // discarded when false
  // Kill the process (SIGKILL) when it outlives this; none: wait forever.
  std::optional<std::chrono::milliseconds> timeout;
  // After the process ended (or was killed) keep reading its pipes at most
  // this long; a grandchild holding them open must not wedge the caller.
  std::chrono::milliseconds drainGrace{3000};
  // Keep at most this many bytes of each stream; the rest is read and dropped.
  size_t outputCap = 16u << 20;
  // Kill the process when this fires.
  const OneShot* stop = nullptr;
};

struct ProcessResult {
  bool started = false;       // false: the program could not be started
  std::string startError;     // why it could not start
  bool exited = false;        // ended by exit(); exitStatus is valid
  int exitStatus = -1;
  int signal = 0;             // ended by this signal
  bool timedOut = false;      // killed because of the timeout
  bool stopped = false;       // killed because `stop` fired
  std::string out;            // captured standard output
  std::string err;            // captured standard error
  size_t outDropped = 0;      // bytes beyond outputCap
  size_t errDropped = 0;

  // Started and exited with status 0.
  bool Success() const { return started && exited && exitStatus == 0; }
};

// Runs device tools. Stateless apart from the search path, so one instance
// can be shared by every thread.
class ProcessRunner {
 public:
  // An empty searchPath uses the PATH of the environment at each call.
  explicit ProcessRunner(std::string searchPath = "") : searchPath_(std::move(searchPath)) {}

  ProcessResult Run(const Command& cmd) const;

  // Convenience: argv, stdout captured and trimmed of surrounding white
  // space; an error when it cannot start or exits non-zero.
  Result<std::string> Output(const std::vector<std::string>& argv) const;

  // The program path Run would start for `name`, or empty when the search
  // path holds no executable of that name.
  std::string LookPath(const std::string& name) const;

 private:
  std::string searchPath_;
};

// Leading and trailing ASCII white space removed.
std::string TrimSpace(std::string_view s);

}  // namespace strandel::base

#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "base/testing_time.h"
#include "base/text.h"

extern char** environ;

namespace strandel::base {
namespace {

struct Pipe {
  int r = -1;
  int w = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    Close(r);
    Close(w);
  }
};

// Resolves a program name against a search path, as execvp would.
std::string Resolve(const std::string& name, const std::string& searchPath) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = searchPath;
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

void AppendCapped(std::string& buf, size_t& dropped, const char* data, size_t n, size_t cap) {
  const size_t room = buf.size() < cap ? cap - buf.size() : 0;
  const size_t take = n < room ? n : room;
  buf.append(data, take);
  dropped += n - take;
}

// The name a log line gives a tool: its arguments may carry secrets (an
// "auth_secret=" of uci set), and a path holds nothing worth printing.
std::string ToolName(const std::string& argv0) {
  const size_t slash = argv0.rfind('/');
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

}  // namespace

std::chrono::milliseconds ToolTimeLimit() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ScaledBound(kToolTimeLimit));
}

bool ToolSequence::Admit(Command& cmd) {
  const auto now = Clock::now();
  const auto limit = limit_;
  if (!cutoff_ && end_ != nullptr && end_->Fired()) cutoff_ = end_->FiredAt() + limit;
  if (cutoff_ && now >= *cutoff_) {
    if (skipped_++ == 0) {
      log_.Printf("⚠️  Device changes left unfinished: they did not end within %llds of the stop",
                  static_cast<long long>(kToolTimeLimit.count()));
    }
    return false;
  }
  // The sequence's own time limit replaces the stop signal for its steps.
  cmd.stop = nullptr;
  auto budget = std::min(cmd.timeout.value_or(limit), limit);
  if (cutoff_) budget = std::min(budget, std::chrono::ceil<std::chrono::milliseconds>(*cutoff_ - now));
  cmd.timeout = budget;
  return true;
}

ProcessResult ProcessRunner::Run(const Command& cmd) const {
  if (seq_ == nullptr) return RunOne(cmd);
  Command step = cmd;
  if (!seq_->Admit(step)) {
    ProcessResult res;
    res.startError = "not started: the stop came and the time for finishing ran out";
    return res;
  }
  return RunOne(step);
}

ProcessResult ProcessRunner::RunOne(const Command& cmd) const {
  ProcessResult res;
  if (cmd.argv.empty()) {
    res.startError = "empty command";
    return res;
  }
  const std::string program = Resolve(cmd.argv[0], searchPath_);
  if (program.empty()) {
    res.startError = "exec: \"" + cmd.argv[0] + "\": executable file not found in $PATH";
    return res;
  }

  Pipe in, out, err;
  if ((cmd.stdinText && !in.Open()) || (cmd.captureStdout && !out.Open()) ||
      (cmd.captureStderr && !err.Open())) {
    res.startError = std::string("pipe: ") + std::strerror(errno);
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.stdinText) {
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (cmd.captureStdout) {
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (cmd.captureStderr) {
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent ignores or handles some signals; children start with defaults.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so that a kill reaches whatever the tool started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.startError = "fork/exec " + program + ": " + std::strerror(rc);
    return res;
  }
  res.started = true;
  // The child puts itself in its group before it runs the program; doing it
  // here too means the group exists when posix_spawn returns even where the
  // parent is not held until the exec (qemu-user emulates vfork as fork),
  // so an immediate kill of the group cannot miss. After the exec this
  // fails harmlessly.
  (void)::setpgid(pid, pid);
  Pipe::Close(in.r);
  Pipe::Close(out.w);
  Pipe::Close(err.w);
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);

  const std::string& input = cmd.stdinText ? *cmd.stdinText : std::string();
  size_t written = 0;
  if (cmd.stdinText && input.empty()) Pipe::Close(in.w);

  const auto start = Clock::now();
  const Clock::time_point killAt = start + cmd.timeout.value_or(ToolTimeLimit());
  std::optional<Clock::time_point> drainUntil;  // set once the child is gone
  bool reaped = false;
  int status = 0;
  int exitSliceMs = 1;
  char buf[8192];

  auto reap = [&](bool block) {
    if (reaped) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      drainUntil = Clock::now() + cmd.drainGrace;
    }
  };
  // The group is addressed by the leader's pid, which the kernel does not
  // hand out again while the leader is unreaped; after the reap the rest of
  // the group is left alone (an init script may have started a daemon).
  auto killChild = [&]() {
    if (!reaped) ::kill(-pid, SIGKILL);
  };

  while (out.r >= 0 || err.r >= 0 || in.w >= 0 || !reaped) {
    const auto now = Clock::now();
    if (!reaped && now >= killAt && !res.timedOut) {
      res.timedOut = true;
      killChild();
      Log().Printf("⚠️  %s outlived its time limit; killed it and its process group",
                   ToolName(cmd.argv[0]).c_str());
    }
    if (!reaped && cmd.stop != nullptr && !res.stopped && cmd.stop->Fired()) {
      res.stopped = true;
      killChild();
    }
    reap(false);
    if (reaped && drainUntil && now >= *drainUntil) break;
    if (reaped && out.r < 0 && err.r < 0) break;

    pollfd fds[3];
    int nfds = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1;
    if (out.r >= 0) {
      idxOut = nfds;
      fds[nfds++] = {out.r, POLLIN, 0};
    }
    if (err.r >= 0) {
      idxErr = nfds;
      fds[nfds++] = {err.r, POLLIN, 0};
    }
    if (in.w >= 0) {
      idxIn = nfds;
      fds[nfds++] = {in.w, POLLOUT, 0};
    }
    // With pipes open, EOF or data wakes us. Without any, there is no
    // descriptor for the child's exit: check again after a slice that starts
    // at 1 ms and doubles up to 100 ms, so quick tools (most uci calls) cost
    // no extra wait and long ones cost few wake-ups.
    int waitMs = 100;
    if (nfds == 0) {
      waitMs = exitSliceMs;
      exitSliceMs = std::min(exitSliceMs * 2, 100);
    }
    if (!res.timedOut) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(killAt - now).count();
      waitMs = static_cast<int>(std::max<long long>(0, std::min<long long>(left, waitMs)));
    }
    if (drainUntil) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - now).count();
      waitMs = static_cast<int>(std::max<long long>(0, std::min<long long>(left, waitMs)));
    }
    const int pr = ::poll(fds, static_cast<nfds_t>(nfds), waitMs);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    if (idxOut >= 0 && (fds[idxOut].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(out.r, buf, sizeof buf);
      if (n > 0)
        AppendCapped(res.out, res.outDropped, buf, static_cast<size_t>(n), cmd.outputCap);
      else if (n == 0 || errno != EINTR)
        Pipe::Close(out.r);
    }
    if (idxErr >= 0 && (fds[idxErr].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(err.r, buf, sizeof buf);
      if (n > 0)
        AppendCapped(res.err, res.errDropped, buf, static_cast<size_t>(n), cmd.outputCap);
      else if (n == 0 || errno != EINTR)
        Pipe::Close(err.r);
    }
    if (idxIn >= 0 && (fds[idxIn].revents & (POLLOUT | POLLHUP | POLLERR))) {
      if (fds[idxIn].revents & (POLLHUP | POLLERR)) {
        Pipe::Close(in.w);
      } else {
        const ssize_t n = ::write(in.w, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) Pipe::Close(in.w);
      }
    }
  }
  Pipe::Close(in.w);
  reap(true);
  if (WIFEXITED(status)) {
    res.exited = true;
    res.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

std::string ProcessRunner::LookPath(const std::string& name) const { return Resolve(name, searchPath_); }

Result<std::string> ProcessRunner::Output(const std::vector<std::string>& argv) const {
  Command cmd;
  cmd.argv = argv;
  ProcessResult r = Run(cmd);
  if (!r.started) return Error(r.startError, ErrorKind::kNotFound);
  if (!r.exited) return Error("signal: " + std::to_string(r.signal));
  if (r.exitStatus != 0) return Error("exit status " + std::to_string(r.exitStatus));
  return TrimSpace(r.out);
}

Status RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error(std::string("getrlimit: ") + std::strerror(errno));
  if (lim.rlim_cur >= lim.rlim_max) return Ok();
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error("could not raise the descriptor limit from " + std::to_string(before) + ": " +
                 std::strerror(errno));
  }
  return Ok();
}

int SizeFutexTable(size_t waiters) {
  // Not in the C library's headers yet; the values are the kernel's ABI.
  constexpr int kFutexHash = 78;
  constexpr unsigned long kSetSlots = 1;
  // Two slots per waiter, a power of two, 64 bytes each: 2 MiB at 10,000.
  constexpr size_t kMaxSlots = size_t{1} << 16;
  size_t slots = 16;
  while (slots < 2 * waiters && slots < kMaxSlots) slots *= 2;
  // The kernel may move the waiters over a little later; what it accepted
  // is what counts.
  if (::prctl(kFutexHash, kSetSlots, static_cast<unsigned long>(slots), 0UL, 0UL) != 0) return 0;
  return static_cast<int>(slots);
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace strandel::base

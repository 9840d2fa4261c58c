#pragma once

// Child processes for the tests that run the real agent and the local
// controller: output captured in files, waits with deadlines, killed at
// destruction.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

extern char** environ;

namespace strandel::itest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The secrets a test handed to the agent (RADIUS secrets, password hashes,
// its private key, pushed data that must stay out of logs). Every captured
// output of a child is searched for them when its Proc goes away, and a hit
// fails the running test. Failure messages name a secret by its label and
// never print it. The list is emptied when each test starts.
class SecretRegistry {
 public:
  // Shorter texts would turn up by chance in ordinary output.
  static constexpr size_t kMinLength = 6;

  void Add(const std::string& text, const std::string& label = "") {
    if (text.size() < kMinLength) {
      ADD_FAILURE() << "secret " << (label.empty() ? "(unlabelled)" : label)
                    << " is too short to search for (" << text.size() << " < " << kMinLength
                    << " characters)";
      return;
    }
    std::lock_guard lock(mu_);
    secrets_.emplace_back(text, label.empty() ? "secret #" + std::to_string(secrets_.size() + 1) : label);
  }

  // A PEM private key: every full line of its base64 body, each distinctive
  // on its own, so a partial or re-wrapped dump is found too. Returns the
  // number of lines registered (0 when the file is missing or not PEM).
  size_t AddPrivateKeyFile(const std::string& path, const std::string& label = "private key") {
    size_t n = 0;
    bool inBody = false;
    std::istringstream in(ReadKeyFile(path));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("-----BEGIN ", 0) == 0) {
        inBody = line.find("PRIVATE KEY") != std::string::npos;
        continue;
      }
      if (line.rfind("-----END ", 0) == 0) {
        inBody = false;
        continue;
      }
      // The short last line of a body is mostly padding; the full ones
      // carry the key.
      if (inBody && line.size() >= 32) {
        Add(line, label + " line " + std::to_string(++n));
      }
    }
    return n;
  }

  // Labels of the registered secrets that occur in text.
  std::vector<std::string> Find(const std::string& text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> hits;
    for (const auto& [secret, label] : secrets_) {
      if (text.find(secret) != std::string::npos) hits.push_back(label);
    }
    return hits;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    secrets_.clear();
  }

 private:
  static std::string ReadKeyFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> secrets_;  // (text, label)
};

inline SecretRegistry& Secrets() {
  static SecretRegistry registry;
  return registry;
}

// Fails the running test once for every registered secret found in text;
// `where` names the output (a file, a child's stream).
inline void ExpectNoSecrets(const std::string& where, const std::string& text) {
  for (const auto& label : Secrets().Find(text)) ADD_FAILURE() << label << " found in " << where;
}

namespace detail {

class ClearSecretsAtTestStart : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { Secrets().Clear(); }
};

// Installed once per test program, before main runs the tests.
inline const bool kSecretsListenerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClearSecretsAtTestStart);
  return true;
}();

}  // namespace detail

// A child process with its output in files; killed when still running at
// destruction, and its output then searched for the registered secrets. `env` entries replace inherited
// variables of the same name.
class Proc {
 public:
  Proc(std::vector<std::string> argv, const std::string& dir, const std::vector<std::string>& env,
       bool stdinPipe)
      : out_(dir + "/" + Base(argv[0]) + std::to_string(++serial_) + ".out"),
        err_(dir + "/" + Base(argv[0]) + std::to_string(serial_) + ".err"),
        // The local controller's standard output is its transcript of the
        // frames it exchanged with the agent (the wire, which carries what
        // the controller pushed); its log is on standard error.
        scanOut_(Base(argv[0]) != "devctl") {
    std::ofstream(out_).flush();
    std::ofstream(err_).flush();
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      bool replaced = false;
      for (const auto& o : env)
        replaced = replaced || o.substr(0, o.find('=') + 1) == kv.substr(0, kv.find('=') + 1);
      if (!replaced) all.push_back(kv);
    }
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> cenv;
    for (auto& kv : all) cenv.push_back(kv.data());
    cenv.push_back(nullptr);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (stdinPipe && ::pipe(fds) != 0) fds[0] = fds[1] = -1;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = fds[0] >= 0 ? fds[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (fds[1] >= 0) ::close(fds[1]);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    if (fds[0] >= 0) ::close(fds[0]);
    stdin_ = fds[1];
  }
  ~Proc() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (scanOut_) ExpectNoSecrets(out_, Out());
    ExpectNoSecrets(err_, Err());
  }

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  void Signal(int sig) const { ::kill(pid_, sig); }
  void Send(const std::string& line) const {
    const std::string l = line + "\n";
    (void)!::write(stdin_, l.data(), l.size());
  }
  // Waits until `text` shows `times` times in stdout (or stderr).
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 15s, bool inErr = false,
               size_t times = 1) const {
    const auto deadline = Clock::now() + strandel::testing::Deadline(limit);
    while (Clock::now() < deadline) {
      if (Count(inErr ? Err() : Out(), text) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int Wait(std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + strandel::testing::Deadline(limit);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  static std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  static inline int serial_ = 0;
  std::string out_, err_;
  bool scanOut_ = true;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
};

// Sanitizer runtimes keep freed memory in quarantine and map shadow memory, so
// resident-memory figures say nothing about the agent in those builds; there
// the leak checker (ASan) and the thread and descriptor counts do the job.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresMeaningful = false;
#else
inline constexpr bool kMemoryFiguresMeaningful = true;
#endif

// Runs a shell command line; its exit status as std::system gives it.
inline int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// The port devctl names on its first line ("devctl listening on https://127.0.0.1:PORT"),
// or 0 before it has printed it.
inline int DevctlPort(const Proc& devctl) {
  const std::string out = devctl.Out();
  const size_t p = out.find("127.0.0.1:");
  return p == std::string::npos ? 0 : std::atoi(out.c_str() + p + 10);
}

#ifdef DEVCTL_BIN
// devctl on a free port (its state in `stateDir`, its files in `dir`), with
// standard input open for control commands, once it listens; a controller
// that did not come up within 20 s is returned as it is, and DevctlPort
// then reads 0. Pings every minute unless `extra` says otherwise.
inline std::unique_ptr<Proc> StartDevctl(const std::string& stateDir, const std::string& dir,
                                         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{DEVCTL_BIN, "--state-dir", stateDir, "--port", "0", "--ping-ms", "60000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto devctl = std::make_unique<Proc>(argv, dir, std::vector<std::string>{}, true);
  (void)devctl->WaitFor("devctl listening on https://127.0.0.1:", std::chrono::seconds(20));
  return devctl;
}
#endif

// How many lines of devctl's transcript about device `serial` start with
// `what` ("subscribed", "renewal 2:" ...): "FLEETAP-1" does not count the
// lines of "FLEETAP-10".
inline size_t DeviceLines(const std::string& transcript, const std::string& what, const std::string& serial) {
  const std::string head = what + " " + serial;
  size_t n = 0;
  for (const auto& line : SplitLines(transcript)) {
    if (line.rfind(head, 0) != 0) continue;
    if (line.size() == head.size() || line[head.size()] == ' ' || line[head.size()] == ':') ++n;
  }
  return n;
}

// A device key and certificate (CN=serial) signed by the CA in devctl's state
// folder, kept in certsDir as an enrolled agent keeps them (key.pem, cert.pem,
// ca.pem). The key is registered as a secret of the running test.
inline bool MakeDeviceCertificates(const std::string& devctlState, const std::string& certsDir,
                                   const std::string& serial) {
  const std::string ca = devctlState + "/ca.pem";
  const std::string cmd = "mkdir -p " + certsDir + " && cd " + certsDir +
                          " && openssl ecparam -name prime256v1 -genkey -noout -out key.pem 2>/dev/null"
                          " && openssl req -new -key key.pem -subj /CN=" +
                          serial + " -out req.csr && openssl x509 -req -in req.csr -CA " + ca + " -CAkey " +
                          devctlState + "/ca-key.pem -set_serial 7 -days 2 -out cert.pem 2>/dev/null && cp " +
                          ca + " ca.pem";
  if (std::system(cmd.c_str()) != 0) return false;
  Secrets().AddPrivateKeyFile(certsDir + "/key.pem");
  return true;
}

}  // namespace strandel::itest

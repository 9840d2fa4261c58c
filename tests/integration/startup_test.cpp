// The real strandel binary at start-up: command line, configuration,
// controller host, identity and certificate store, each seen through its
// exit status and log lines. Device files come from a fixture root, "uci"
// from a fake on PATH, and every run happens in its own working directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

extern char** environ;

namespace {

using strandel::testing::TempDir;
using Clock = std::chrono::steady_clock;

// One run of the binary with its output in files of `work`.
class Agent {
 public:
  Agent(const TempDir& work, const TempDir& root, const std::string& toolDir, std::vector<std::string> args)
      : work_(work) {
    std::vector<std::string> argv{STRANDEL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // The environment is built before fork: the child only calls
    // async-signal-safe functions.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      if (kv.rfind("PATH=", 0) != 0 && kv.rfind("STRANDEL_DEVICE_ROOT=", 0) != 0) env.push_back(kv);
    }
    env.push_back("PATH=" + toolDir + ":/usr/bin:/bin");
    env.push_back("STRANDEL_DEVICE_ROOT=" + root.Path());
    std::vector<char*> cenv;
    for (auto& kv : env) cenv.push_back(kv.data());
    cenv.push_back(nullptr);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string outPath = work.Join("stdout");
    const std::string errPath = work.Join("stderr");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(work.Path().c_str()) != 0) ::_exit(127);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Exit status, or -1 when the process did not end within the deadline
  // (it is then killed).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // Whether stderr shows `needle` within the deadline.
  bool WaitForLog(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (Err().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return work_.Read("stdout"); }
  std::string Err() const { return work_.Read("stderr"); }

 private:
  const TempDir& work_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class StartupBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { tools_.Add("uci", "exit 1"); }

  // Runs a daemon to its start line, stops it with SIGTERM and returns its log.
  std::string RunUntilStarted(std::vector<std::string> args) {
    Agent a(work_, root_, tools_.Dir(), std::move(args));
    EXPECT_TRUE(a.WaitForLog("Starting Strandel for ")) << a.Err();
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0) << a.Err();
    return a.Err();
  }

  TempDir work_;
  TempDir root_;
  strandel::testing::FakeTools tools_;
};

TEST_F(StartupBinaryTest, VersionWinsOverOneShotModes) {
  Agent a(work_, root_, tools_.Dir(),
          {"-run-qualification", "--version", "-apply-push-state-file", "/nonexistent"});
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(a.Out(), "strandel version 1.0.34\n");
  EXPECT_EQ(a.Err(), "");
}

TEST_F(StartupBinaryTest, CommandLineErrorsAndHelp) {
  {
    Agent a(work_, root_, tools_.Dir(), {"-no-such-flag"});
    EXPECT_EQ(a.Wait(), 2);
    EXPECT_EQ(a.Err().rfind("flag provided but not defined: -no-such-flag\nUsage of strandel:\n", 0), 0u)
        << a.Err();
    EXPECT_NE(a.Err().find("  -vexlo string\n"), std::string::npos);
    EXPECT_EQ(a.Out(), "");
  }
  {
    Agent a(work_, root_, tools_.Dir(), {"-config"});
    EXPECT_EQ(a.Wait(), 2);
    EXPECT_NE(a.Err().find("flag needs an argument: -config"), std::string::npos) << a.Err();
  }
  {
    Agent a(work_, root_, tools_.Dir(), {"-h"});
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(a.Err().rfind("Usage of strandel:\n", 0), 0u) << a.Err();
  }
}

TEST_F(StartupBinaryTest, PushStateFileThatCannotBeReadIsFatalBeforeAnyConfig) {
  Agent a(work_, root_, tools_.Dir(),
          {"-apply-push-state-file", work_.Join("missing.json"), "-config", "nope.json"});
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_NE(a.Err().find("Failed to read push_state file " + work_.Join("missing.json") + ": "),
            std::string::npos)
      << a.Err();
  EXPECT_EQ(a.Err().find("No config file loaded"), std::string::npos);
}

TEST_F(StartupBinaryTest, ConfiguredSimulatedAccessPoint) {
  work_.Write("wss_config.json", R"({
    "ap": {"serial_number": "SIM-001", "mac_address": "02:00:00:00:00:01", "model": "tessaly,sim-ap",
           "firmware_version": "sim-fw"},
    "connection": {"host": "127.0.0.11"}})");
  const std::string err = RunUntilStarted({"-cert-dir", work_.Join("certs-here")});
  EXPECT_EQ(err.find("No config file loaded"), std::string::npos) << err;
  EXPECT_NE(err.find("Discovered access_point Identity: Serial=SIM-001 MAC=02:00:00:00:00:01 "
                     "Model=tessaly,sim-ap Version=sim-fw\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Starting Strandel for access_point SIM-001 (tessaly,sim-ap)\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Shutdown signal received\n"), std::string::npos) << err;
  // No controller answers on that host: the signal lands either in the first
  // run (which then ends in order) or in the wait before the second.
  EXPECT_TRUE(err.find("Client stopped\n") != std::string::npos ||
              err.find("Context cancelled during backoff, aborting retries\n") != std::string::npos)
      << err;
  struct stat st {};
  EXPECT_EQ(::stat(work_.Join("certs-here").c_str(), &st), 0);
  // Every line carries the local date and time.
  EXPECT_EQ(err.size() > 20 && err[4] == '/' && err[7] == '/' && err[13] == ':', true) << err;
}

TEST_F(StartupBinaryTest, ConfigWithoutSerialIsIgnoredAndHintFileGivesHost) {
  work_.Write("c.json", R"({"ap":{"mac_address":"m","model":"file-model"},"connection":{"host":""}})");
  root_.Write("tmp/dhcp-option-224", "  127.0.0.12 \n");
  root_.Write("etc/board.json", R"({"model":{"id":"cybertan,kvt540c-2qqx","name":""},
                                   "system":{"label_macaddr":" AA-BB-CC-DD-EE-01 "}})");
  root_.Write("etc/buildref", "unknown\n");
  root_.Write("etc/openwrt_release", "DISTRIB_ID='OpenWrt'\nDISTRIB_REVISION='r23630-842932a63d'\n");
  const std::string err = RunUntilStarted({"-config", "c.json", "-cert-dir", work_.Join("c")});
  EXPECT_NE(err.find("No config file loaded (validate config: ap.serial_number is required), using identity "
                     "discovery defaults\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Discovered Vexlo host from /tmp/dhcp-option-224: 127.0.0.12\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Discovered switch Identity: Serial=aabbccddee01 MAC=aa:bb:cc:dd:ee:01 "
                     "Model=cybertan,kvt540c-2qqx Version=r23630-842932a63d\n"),
            std::string::npos)
      << err;
}

TEST_F(StartupBinaryTest, WrongTypeRejectsFileAndVexloFlagWins) {
  work_.Write(
      "wss_config.json",
      R"({"ap":{"serial_number":"S","mac_address":"M"},"connection":{"host":"127.0.0.13","port":"443"}})");
  root_.Write("tmp/dhcp-option-224", "127.0.0.12");
  root_.Write("etc/board.json", R"({"model":{"name":"CIG WF-188"}})");
  root_.Write("sys/class/net/lo/ifindex", "1\n");
  root_.Write("sys/class/net/lo/flags", "0x9\n");
  root_.Write("sys/class/net/lo/address", "00:00:00:00:00:00\n");
  root_.Write("sys/class/net/eth0/ifindex", "2\n");
  root_.Write("sys/class/net/eth0/flags", "0x1003\n");
  root_.Write("sys/class/net/eth0/address", "02:11:22:33:44:55\n");
  tools_.Add("uci", "[ \"$*\" = 'get ucentral.config.serial' ] && echo ' CIG-SERIAL ' && exit 0\nexit 1");
  const std::string err = RunUntilStarted({"-vexlo", "127.0.0.14", "-cert-dir", work_.Join("c")});
  EXPECT_NE(err.find("No config file loaded (parse config: "), std::string::npos) << err;
  EXPECT_NE(err.find("connection.port"), std::string::npos) << err;
  EXPECT_EQ(err.find("Discovered Vexlo host"), std::string::npos) << "the hint file is not read: " << err;
  EXPECT_NE(
      err.find("Discovered access_point Identity: Serial=CIG-SERIAL MAC=02:11:22:33:44:55 Model=CIG WF-188 "
               "Version=OpenWrt-Unknown\n"),
      std::string::npos)
      << err;
}

// An interface that is up but whose address is all zeros (a driver that has
// not read its address yet, a dummy device) comes first by index; the
// identity is the next interface's address, and so is the serial.
TEST_F(StartupBinaryTest, AllZeroInterfaceAddressIsNotTheIdentity) {
  root_.Write("etc/board.json",
              R"({"model":{"name":"CIG WF-188"},"system":{"label_macaddr":"00:00:00:00:00:00"}})");
  const struct {
    const char* name;
    const char* index;
    const char* flags;
    const char* address;
  } interfaces[] = {
      {"lo", "1", "0x9", "00:00:00:00:00:00"},
      {"eth0", "2", "0x1003", "00:00:00:00:00:00"},
      {"eth1", "3", "0x1003", "02:11:22:33:44:66"},
  };
  for (const auto& i : interfaces) {
    const std::string dir = std::string("sys/class/net/") + i.name + "/";
    root_.Write(dir + "ifindex", std::string(i.index) + "\n");
    root_.Write(dir + "flags", std::string(i.flags) + "\n");
    root_.Write(dir + "address", std::string(i.address) + "\n");
  }
  const std::string err = RunUntilStarted({"-vexlo", "127.0.0.15", "-cert-dir", work_.Join("c")});
  EXPECT_NE(
      err.find(
          "Discovered access_point Identity: Serial=021122334466 MAC=02:11:22:33:44:66 Model=CIG WF-188 "),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("00:00:00:00:00:00"), std::string::npos) << err;
}

TEST_F(StartupBinaryTest, CertDirFallsBackToWorkingDirectory) {
  work_.Write("blocker", "a file, not a directory");
  const std::string err = RunUntilStarted(
      {"-cert-dir", work_.Join("blocker/certs"), "-serial", "X1", "-model", "m", "-mac", "aa"});
  struct stat st {};
  ASSERT_EQ(::stat(work_.Join("certs").c_str(), &st), 0) << err;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(err.find("Starting Strandel for access_point X1 (m)\n"), std::string::npos) << err;
}

// A write to a pipe nobody reads any more (a tool that closed its standard
// input, a log reader that went away) costs an EPIPE, not the process: the
// version line goes to such a pipe and the agent still exits 0.
TEST(BrokenPipeTest, WritingToAPipeWithoutReaderDoesNotKillTheAgent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Whatever this test process does with SIGPIPE, the agent starts with
    // the default action, as from a service manager.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], 1);
    ::execl(STRANDEL_BIN, STRANDEL_BIN, "-version", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

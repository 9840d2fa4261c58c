// A device that keeps losing its session builds a new client for every run
// for as long as it lives, so nothing a run allocates may outlive it:
// threads, descriptors and memory after the last of many runs must be what
// they were after the first. The runs happen in this test's own process, as
// the start-up loop makes them (a new client per run, the old one gone
// first), against the local controller in a child process that drops the
// TCP connection right after confirming each subscription.

#include <dirent.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/sync.h"
#include "client/device_context.h"
#include "client/run.h"
#include "config/config.h"
#include "harness.h"
#include "testutil/testutil.h"

#ifdef DEVCTL_BIN

namespace {

using strandel::itest::Proc;
using strandel::testing::FakeTools;
using strandel::testing::TempDir;
using namespace std::chrono_literals;
namespace client = strandel::client;
namespace config = strandel::config;

struct Usage {
  long threads = -1;
  long fds = -1;
  long rssKiB = -1;
  long heapKiB = -1;  // bytes handed out by malloc and not freed (glibc only)
};

long StatusField(const std::string& status, const std::string& name) {
  const size_t p = status.find("\n" + name + ":");
  if (p == std::string::npos) return -1;
  return std::strtol(status.c_str() + p + name.size() + 2, nullptr, 10);
}

Usage Measure() {
  Usage u;
  const std::string status = strandel::itest::ReadFile("/proc/self/status");
  u.threads = StatusField(status, "Threads");
  u.rssKiB = StatusField(status, "VmRSS");
  if (DIR* d = ::opendir("/proc/self/fd")) {
    long n = 0;
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    u.fds = n - 1;  // the listing's own descriptor
  }
#ifdef __GLIBC__
  u.heapKiB = static_cast<long>(::mallinfo2().uordblks / 1024);
#endif
  return u;
}

class RepeatedRunsTest : public ::testing::Test {
 protected:
  static constexpr const char* kSerial = "ABC123";
  static constexpr int kRuns = 200;

  void SetUp() override {
    // Scaled waits (monitoring timers) as in the other session tests; read
    // once per process, before the first client exists.
    ::setenv("STRANDEL_TEST_TIME_SCALE", "0.01", 1);
    ::setenv("STRANDEL_DEVICE_ROOT", root_.Path().c_str(), 1);
    for (const char* tool : {"uci", "ubus", "iw", "iwinfo", "ip", "bridge"}) tools_.Add(tool, "exit 1");

    devctl_ = std::make_unique<Proc>(std::vector<std::string>{DEVCTL_BIN, "--state-dir", dir_.Join("devctl"),
                                                              "--port", "0", "--drop-after-confirm"},
                                     dir_.Path(), std::vector<std::string>{}, true);
    ASSERT_TRUE(devctl_->WaitFor("devctl listening on https://127.0.0.1:")) << devctl_->Err();
    const int port = strandel::itest::DevctlPort(*devctl_);
    const std::string certs = dir_.Join("certs");
    ASSERT_TRUE(strandel::itest::MakeDeviceCertificates(dir_.Join("devctl"), certs, kSerial));

    auto parsed = config::ParseConfig(
        R"({"ap":{"serial_number":")" + std::string(kSerial) +
        R"(","mac_address":"aa:bb:cc:00:11:22","model":"TestAP","device_type":"access_point"},)"
        R"("connection":{"host":"127.0.0.1","port":)" +
        std::to_string(port) + R"(,"path":"/cable"},"monitoring":{"websocket_keepalive_interval":60}})");
    ASSERT_TRUE(parsed) << parsed.error().Message();
    config_ = *parsed;
    config_->Connection.CertFile = certs + "/cert.pem";
    config_->Connection.KeyFile = certs + "/key.pem";
    config_->Connection.CAFile = certs + "/ca.pem";
  }

  void TearDown() override {
    for (const char* v : {"STRANDEL_TEST_TIME_SCALE", "STRANDEL_DEVICE_ROOT"}) ::unsetenv(v);
  }

  // One run as the start-up loop makes it; everything of the run is gone on
  // return.
  // Returns the run's outcome and leaves the run's log lines in runLog_.
  std::string RunOnce() {
    {
      std::lock_guard lock(logMu_);
      runLog_.clear();
    }
    client::DeviceOptions options;
    options.logSink = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      runLog_.append(line);
    };
    client::DeviceContext device(config_, options);
    const auto st = client::RunSession(device, stop_);
    return st ? "ok" : st.error().Message();
  }

  std::string RunLog() {
    std::lock_guard lock(logMu_);
    return runLog_;
  }

  FakeTools tools_;
  TempDir dir_;
  TempDir root_;
  std::unique_ptr<Proc> devctl_;
  std::shared_ptr<config::Config> config_;
  strandel::base::OneShot stop_;
  std::mutex logMu_;
  std::string runLog_;
};

TEST_F(RepeatedRunsTest, DroppedSessionsLeaveThreadsDescriptorsAndMemoryAsAfterTheFirst) {
  Usage first;
  std::vector<std::pair<int, Usage>> samples;
  for (int run = 1; run <= kRuns; ++run) {
    const std::string outcome = RunOnce();
    // Every run must get as far as a live session, or it would not
    // exercise what a session leaves behind.
    ASSERT_EQ(outcome, "connection lost") << "run " << run << "\n" << RunLog();
    const std::string log = RunLog();
    ASSERT_NE(log.find("✅ Subscription confirmed!"), std::string::npos) << "run " << run << "\n" << log;
    strandel::itest::ExpectNoSecrets("client log of run " + std::to_string(run), log);
    if (run == 1 || run % 50 == 0) {
      const Usage u = Measure();
      if (run == 1) first = u;
      samples.emplace_back(run, u);
    }
  }
  ASSERT_TRUE(devctl_->WaitFor("\nsubscribed ABC123\n", 5s, false, kRuns))
      << "the controller saw fewer sessions";

  const Usage last = samples.back().second;
  for (const auto& [run, u] : samples) {
    std::printf("after run %3d: threads %ld, fds %ld, VmRSS %ld KiB, heap in use %ld KiB\n", run, u.threads,
                u.fds, u.rssKiB, u.heapKiB);
  }
  ASSERT_GT(first.threads, 0);
  ASSERT_GT(first.fds, 0);
  EXPECT_EQ(last.threads, first.threads);
  EXPECT_EQ(last.fds, first.fds);
  // Measured on x86-64 (figures printed above): the heap in use settles
  // within the first runs (+84 KiB of caches, then flat from run 50 to 200)
  // and RSS grows by about 0.7 MiB of pages malloc keeps for the arenas of
  // the session threads. A leak of one small object per run already adds
  // 200 of them; the bounds leave room for the warm-up only.
  if (strandel::itest::kMemoryFiguresMeaningful) {
    EXPECT_LT(last.rssKiB - first.rssKiB, 2048) << "VmRSS grew";
#ifdef __GLIBC__
    EXPECT_LT(last.heapKiB - first.heapKiB, 256) << "heap in use grew";
#endif
  }
}

}  // namespace

#endif  // DEVCTL_BIN

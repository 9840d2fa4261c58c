#include "safeapply/safeapply.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "testutil/testutil.h"

namespace strandel::safeapply {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::TempDir;

// The guard's own waits, shortened: the 180 s window to 180 ms. Only
// these: the tools it runs keep the time limit a slow machine needs.
constexpr Timing kTiming{180ms, 10ms, 30ms};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SafeApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"uci", "ubus"}) tools_.AddRecorder(tool);
    root_.Write("etc/init.d/lldpd", "#!/bin/sh\necho /etc/init.d/lldpd \"$@\" >> " + tools_.CallsLog() + "\n",
                0755);
    root_.Write("etc/init.d/lockwick",
                "#!/bin/sh\necho /etc/init.d/lockwick \"$@\" >> " + tools_.CallsLog() + "\n", 0755);
    root_.Write("etc/config/network", kNetwork, 0600);
    root_.Write("etc/config/lockwick", "config port 'lan1'\n\toption guards 'mab'\n");
  }

  // Waits (a test's patience, not a timing under test) until Check has
  // dealt with the record.
  void CheckUntilGone() {
    const auto until = std::chrono::steady_clock::now() + testing::Deadline(5s);
    while (guard_.HasPending() && std::chrono::steady_clock::now() < until) {
      guard_.Check();
      std::this_thread::sleep_for(5ms);
    }
  }

  // An applied record that an earlier process left, timed by its wall clock
  // `appliedAtMs` with the test's window.
  void WriteEarlierRecord(std::string source, int64_t appliedAtMs, PackageSnapshot snapshot,
                          std::vector<std::string> reloads = {}) {
    Pending p;
    p.source = std::move(source);
    p.applied = true;
    p.createdAtMs = p.appliedAtMs = appliedAtMs;
    p.windowMs = 180;
    p.snapshots.push_back(std::move(snapshot));
    p.reloads = std::move(reloads);
    root_.Write("etc/strandel/rollback.json", EncodePending(p));
  }

  std::string PendingPath() const { return root_.Join("etc/strandel/rollback.json"); }
  std::string ReportPath() const { return root_.Join("etc/strandel/rollback-report.json"); }

  static constexpr const char* kNetwork =
      "config bridge-vlan 'v1'\n\toption vlan '1'\n\tlist ports 'lan1:u*'\n# kept 'byte for byte'  \n";

  TempDir root_;
  FakeTools tools_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view l) { lines_.emplace_back(l); }, "", false};
  base::ProcessRunner runner_;
  Guard guard_{base::DeviceRoot(root_.Path()), runner_, log_, kTiming};
};

TEST_F(SafeApplyTest, UnconfirmedChangeIsRestoredByteForByteAndReloaded) {
  ASSERT_TRUE(guard_.Begin({"network", "lockwick"}, "push_state"));
  root_.Write("etc/config/network", "config bridge-vlan 'v1'\n");  // the apply's change
  ::unlink(root_.Join("etc/config/lockwick").c_str());
  guard_.Applied({"network", "lldpd", "lockwick"});
  struct stat st {};
  ASSERT_EQ(::stat(PendingPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the snapshots may hold secrets";

  CheckUntilGone();

  EXPECT_EQ(root_.Read("etc/config/network"), kNetwork);
  EXPECT_EQ(root_.Read("etc/config/lockwick"), "config port 'lan1'\n\toption guards 'mab'\n");
  EXPECT_EQ(tools_.Calls(),
            (std::vector<std::string>{"uci revert network", "uci revert lockwick", "ubus call network reload",
                                      "/etc/init.d/lldpd reload", "/etc/init.d/lockwick reload"}));
  std::vector<Report> reports = guard_.UnreportedRollbacks();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packages, (std::vector<std::string>{"network", "lockwick"}));
  EXPECT_EQ(reports[0].source, "push_state");
  EXPECT_NE(reports[0].reason.find("controller not reached"), std::string::npos);
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("Rolled back network, lockwick"), std::string::npos) << lines_.back();
  guard_.ClearReports(reports);
  EXPECT_TRUE(guard_.UnreportedRollbacks().empty());
}

TEST_F(SafeApplyTest, ReachingTheControllerAfterTheApplyKeepsTheChange) {
  guard_.Reached();  // before the change: proves nothing about it
  ASSERT_TRUE(guard_.Begin({"network"}, "push_state"));
  root_.Write("etc/config/network", "changed\n");
  guard_.Applied({"network"});
  guard_.Reached();  // too soon: the reload may not have taken effect yet
  guard_.Check();
  EXPECT_TRUE(guard_.HasPending());

  std::this_thread::sleep_for(20ms);  // past the 10 ms settling time
  guard_.Reached();
  guard_.Check();
  EXPECT_FALSE(guard_.HasPending());
  std::this_thread::sleep_for(250ms);  // past the window
  guard_.Check();
  EXPECT_EQ(root_.Read("etc/config/network"), "changed\n");
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_TRUE(guard_.UnreportedRollbacks().empty());
}

TEST_F(SafeApplyTest, ASecondPushKeepsTheOldestSnapshot) {
  ASSERT_TRUE(guard_.Begin({"network"}, "push_state"));
  root_.Write("etc/config/network", "first push\n");
  guard_.Applied({"network"});
  ASSERT_TRUE(guard_.Begin({"network", "lockwick"}, "push_state"));
  root_.Write("etc/config/network", "second push\n");
  root_.Write("etc/config/lockwick", "second push\n");
  guard_.Applied({"lockwick"});

  CheckUntilGone();
  EXPECT_EQ(root_.Read("etc/config/network"), kNetwork);
  EXPECT_EQ(root_.Read("etc/config/lockwick"), "config port 'lan1'\n\toption guards 'mab'\n");
  EXPECT_EQ(tools_.Calls(),
            (std::vector<std::string>{"uci revert network", "uci revert lockwick", "ubus call network reload",
                                      "/etc/init.d/lldpd reload", "/etc/init.d/lockwick reload"}));
}

TEST_F(SafeApplyTest, RecordOfAnEarlierProcessGetsOnlyWhatIsLeftOfItsWindow) {
  // Applied long ago by a process that is gone: due at once.
  WriteEarlierRecord("expected_state", NowMs() - 60'000, {"poe", true, "config poe\n"}, {"poe"});

  guard_.Check();
  EXPECT_FALSE(guard_.HasPending());
  EXPECT_EQ(root_.Read("etc/config/poe"), "config poe\n");
  EXPECT_EQ(tools_.Calls(), (std::vector<std::string>{"uci revert poe", "ubus call poe reload {}"}));
}

// The process died after the first commit, while a reload ran: the record
// never reached "applied". The next process puts the files back and runs
// every reload the apply could have run, so the restored files take effect.
TEST_F(SafeApplyTest, ApplyCutShortByACrashIsRolledBackWithEveryReloadItMayHaveRun) {
  struct Case {
    std::vector<std::string> packages;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {{"network"}, {"uci revert network", "ubus call network reload", "/etc/init.d/lldpd reload"}},
      {{"lockwick"}, {"uci revert lockwick", "/etc/init.d/lockwick reload"}},
      {{"lockwick", "network"},
       {"uci revert lockwick", "uci revert network", "/etc/init.d/lockwick reload",
        "ubus call network reload", "/etc/init.d/lldpd reload"}},
      {{"poe"}, {"uci revert poe", "ubus call poe reload {}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packages.front());
    ::unlink(tools_.CallsLog().c_str());
    {
      Guard dying(base::DeviceRoot(root_.Path()), runner_, log_, kTiming);
      ASSERT_TRUE(dying.Begin(c.packages, "push_state"));
      for (const auto& pkg : c.packages) root_.Write("etc/config/" + pkg, "half applied\n");
    }
    Guard next(base::DeviceRoot(root_.Path()), runner_, log_, kTiming);
    const auto until = std::chrono::steady_clock::now() + testing::Deadline(5s);
    while (next.HasPending() && std::chrono::steady_clock::now() < until) {
      next.Check();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(next.HasPending());
    EXPECT_EQ(tools_.Calls(), c.calls);
    EXPECT_EQ(root_.Read("etc/config/network"), kNetwork);
    ASSERT_EQ(next.UnreportedRollbacks().size(), 1u);
    next.ClearReports(next.UnreportedRollbacks());
  }
}

// Files written while it lives cannot grow past `bytes`, as on a full
// flash: writes fail with EFBIG (SIGXFSZ ignored), removals still work.
class FullDisk {
 public:
  explicit FullDisk(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FullDisk() { Free(); }
  void Free() {
    if (freed_) return;
    freed_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool freed_ = false;
};

// /etc full while the reload runs: the record cannot say the apply ended.
// This process knows it did, times the change itself, keeps it once the
// controller answers, and writes the record when it can.
TEST_F(SafeApplyTest, RecordThatCannotBeUpdatedDoesNotUndoAConfirmedChange) {
  for (const bool freedBeforeContact : {false, true}) {
    SCOPED_TRACE(freedBeforeContact ? "space freed before contact" : "still full at contact");
    lines_.clear();
    ASSERT_TRUE(guard_.Begin({"network"}, "push_state"));
    root_.Write("etc/config/network", "changed\n");
    FullDisk full(16);
    guard_.Applied({"network"});
    ASSERT_FALSE(lines_.empty());
    EXPECT_NE(lines_.back().find("❌ Failed to update rollback record"), std::string::npos) << lines_.back();
    if (freedBeforeContact) {
      full.Free();
      guard_.Check();
      const std::string record = root_.Read("etc/strandel/rollback.json");
      EXPECT_NE(record.find("\"applied\":true"), std::string::npos) << record;
    }
    std::this_thread::sleep_for(20ms);  // past the settling time
    guard_.Reached();
    guard_.Check();
    EXPECT_FALSE(guard_.HasPending());
    full.Free();
    std::this_thread::sleep_for(250ms);  // past the window
    guard_.Check();
    EXPECT_FALSE(guard_.HasPending());
    EXPECT_EQ(root_.Read("etc/config/network"), "changed\n");
    EXPECT_TRUE(tools_.Calls().empty());
    root_.Write("etc/config/network", kNetwork, 0600);
  }
}

// A record left by a process whose wall clock was an hour ahead (stepped
// back by NTP since): contact counts from when this process took the record
// over, so a controller that keeps talking keeps the change.
TEST_F(SafeApplyTest, RecordFromAClockAheadIsConfirmedByContactAfterTakeOver) {
  WriteEarlierRecord("push_state", NowMs() + 3600'000, {"network", true, kNetwork}, {"network", "lldpd"});
  root_.Write("etc/config/network", "changed\n");

  guard_.Reached();  // before the take-over: says nothing about the change
  guard_.Check();
  EXPECT_TRUE(guard_.HasPending());
  std::this_thread::sleep_for(20ms);
  guard_.Reached();
  guard_.Check();
  EXPECT_FALSE(guard_.HasPending());
  EXPECT_EQ(root_.Read("etc/config/network"), "changed\n");
  EXPECT_TRUE(tools_.Calls().empty());
}

// A second rollback before the first was delivered keeps both; delivering
// the first leaves the second. The file of one report keeps the form older
// agents read.
TEST_F(SafeApplyTest, ReportsAccumulateUntilEachIsDelivered) {
  int told = 0;
  guard_.SetRollbackListener([&told] { ++told; });
  for (const char* pkg : {"network", "lockwick"}) {
    ASSERT_TRUE(guard_.Begin({pkg}, "push_state"));
    guard_.Applied({});
    CheckUntilGone();
  }
  EXPECT_EQ(told, 2);
  std::vector<Report> reports = guard_.UnreportedRollbacks();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].packages, std::vector<std::string>{"network"});
  EXPECT_EQ(reports[1].packages, std::vector<std::string>{"lockwick"});

  guard_.ClearReports({reports[0]});
  std::vector<Report> left = guard_.UnreportedRollbacks();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], reports[1]);
  EXPECT_EQ(root_.Read("etc/strandel/rollback-report.json"), EncodeReport(reports[1]));
  guard_.ClearReports(left);
  EXPECT_TRUE(guard_.UnreportedRollbacks().empty());

  guard_.SetRollbackListener({});
  ASSERT_TRUE(guard_.Begin({"network"}, "push_state"));
  guard_.Applied({});
  CheckUntilGone();
  EXPECT_EQ(told, 2) << "a removed listener is not called";
}

// /etc full when a rollback is done: the files go back (removing needs no
// room), the report cannot be written, and it is still offered to the
// controller; it reaches the file once there is room, and a delivery while
// the disk is full still takes it off the list.
TEST_F(SafeApplyTest, RollbackReportThatCannotBeWrittenIsKeptInMemory) {
  for (const bool deliveredWhileFull : {false, true}) {
    SCOPED_TRACE(deliveredWhileFull ? "delivered while the disk is full" : "written once there is room");
    WriteEarlierRecord("push_state", NowMs() - 60'000, {"network", false, ""});
    root_.Write("etc/config/network", "changed\n");

    FullDisk full(16);
    guard_.Check();
    EXPECT_FALSE(guard_.HasPending());
    EXPECT_FALSE(std::filesystem::exists(root_.Join("etc/config/network")));
    EXPECT_FALSE(std::filesystem::exists(root_.Join("etc/strandel/rollback-report.json")));
    const std::vector<Report> offered = guard_.UnreportedRollbacks();
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].packages, std::vector<std::string>{"network"});

    if (deliveredWhileFull) {
      guard_.ClearReports(offered);
      full.Free();
      guard_.Check();
      EXPECT_TRUE(guard_.UnreportedRollbacks().empty());
      EXPECT_FALSE(std::filesystem::exists(root_.Join("etc/strandel/rollback-report.json")));
      continue;
    }
    full.Free();
    guard_.Check();
    EXPECT_EQ(root_.Read("etc/strandel/rollback-report.json"), EncodeReport(offered[0]));
    EXPECT_EQ(guard_.UnreportedRollbacks(), offered);
    guard_.ClearReports(offered);
    EXPECT_TRUE(guard_.UnreportedRollbacks().empty());
  }
}

TEST_F(SafeApplyTest, ClockSetBackDoesNotPostponeTheRollbackBeyondOneWindow) {
  WriteEarlierRecord("push_state", NowMs() + 10LL * 365 * 86400 * 1000, {"network", false, ""});

  guard_.Check();
  EXPECT_TRUE(guard_.HasPending());
  const auto start = std::chrono::steady_clock::now();
  CheckUntilGone();
  EXPECT_FALSE(guard_.HasPending());
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::Deadline(3s));
  EXPECT_FALSE(::access(root_.Join("etc/config/network").c_str(), F_OK) == 0)
      << "a package that did not exist before the change is removed";
}

TEST_F(SafeApplyTest, UntrustworthyRecordIsLoggedIgnoredAndRemoved) {
  // Long records are one literal over two lines.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  const std::vector<std::string> records = {
      "not json",
      "{\"source\":\"push_state\",\"applied\":true,\"created_at_ms\":1,\"applied_at_ms\":1,\"window_ms\":1,"
      "\"snapshots\":[{\"package\":\"../../shadow\",\"existed\":true,\"content\":\"x\"}]}",
      "{\"source\":\"push_state\",\"applied\":true,\"created_at_ms\":1,\"applied_at_ms\":1,\"window_ms\":1,"
      "\"snapshots\":[]}",
      "{\"source\":\"push_state\",\"applied\":\"yes\",\"created_at_ms\":1,\"snapshots\":[]}",
      "{\"source\":\"x\",\"applied\":true,\"created_at_ms\":1,\"applied_at_ms\":1,\"window_ms\":1,"
      "\"snapshots\":[{\"package\":\"network\",\"existed\":true,\"content\":\"x\"}],\"reloads\":[\"rm -rf "
      "/\"]}",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    lines_.clear();
    root_.Write("etc/strandel/rollback.json", record);
    guard_.Check();
    EXPECT_FALSE(guard_.HasPending());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("Ignoring unreadable rollback record"), std::string::npos) << lines_[0];
    EXPECT_EQ(root_.Read("etc/config/network"), kNetwork);
    EXPECT_TRUE(tools_.Calls().empty());
  }
}

TEST_F(SafeApplyTest, FailedRestoreIsLoggedKeptForTheNextStartAndNotRetriedInALoop) {
  ASSERT_TRUE(guard_.Begin({"network"}, "push_state"));
  guard_.Applied({"network"});
  // /etc/config replaced by a file: nothing can be written below it.
  ASSERT_EQ(
      std::system(("rm -rf " + root_.Join("etc/config") + " && touch " + root_.Join("etc/config")).c_str()),
      0);
  std::this_thread::sleep_for(250ms);
  guard_.Check();
  guard_.Check();
  EXPECT_TRUE(guard_.HasPending()) << "kept for the next start";
  size_t failures = 0;
  for (const auto& l : lines_) failures += l.find("Rollback of network failed") != std::string::npos;
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(tools_.Calls().empty()) << "nothing reloaded after a failed restore";
}

TEST_F(SafeApplyTest, WatcherRollsBackOnItsOwnAndStopsOnTheStopSignal) {
  ASSERT_TRUE(guard_.Begin({"network"}, "push_state"));
  root_.Write("etc/config/network", "changed\n");
  guard_.Applied({"network"});
  base::OneShot stop;
  std::thread watcher([&] { guard_.Watch(stop); });
  const auto until = std::chrono::steady_clock::now() + testing::Deadline(5s);
  while (guard_.HasPending() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(root_.Read("etc/config/network"), kNetwork);
  stop.Fire();
  watcher.join();
}

TEST_F(SafeApplyTest, UnknownPackageIsRefusedBeforeAnythingIsWritten) {
  EXPECT_FALSE(guard_.Begin({"network", "../shadow"}, "push_state"));
  EXPECT_FALSE(guard_.HasPending());
}

}  // namespace
}  // namespace strandel::safeapply

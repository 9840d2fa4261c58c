// Rollback reports as a session sends them: each report is queued once per
// session and leaves the disk only when its frame was written, so a
// session that ends first (dropped, stopped) leaves it for the next one.

#include "client/commands/rollback_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/tasks/scheduler.h"
#include "fake_link.h"
#include "safeapply/safeapply.h"
#include "testutil/testutil.h"

namespace {

namespace safeapply = strandel::safeapply;
using strandel::client::RollbackReport;
using strandel::client::Scheduler;
using strandel::testing::FakeLink;

// Runs what is due once: every job was just woken.
void RunWokenJobsOnce(Scheduler& scheduler) {
  scheduler.WakeAll();
  int calls = 0;
  scheduler.Run([&calls] { return calls++ > 0; });
}

TEST(RollbackReportTest, StaysOnDiskUntilItsFrameIsWritten) {
  strandel::testing::TempDir root;
  const safeapply::Report first{1'700'000'000'000, "push_state", {"network"}, "controller not reached"};
  const safeapply::Report second{1'700'000'100'000, "expected_state", {"poe"}, "controller not reached"};
  root.Write("etc/strandel/rollback-report.json", safeapply::EncodeReports({first}));
  strandel::base::ProcessRunner runner;
  strandel::base::Logger quiet([](std::string_view) {}, "", false);
  safeapply::Guard guard(strandel::base::DeviceRoot(root.Path()), runner, quiet);
  strandel::base::Waker waker;
  {
    FakeLink link;
    Scheduler scheduler(waker);
    RollbackReport report(link, &guard, scheduler);
    ASSERT_EQ(link.Batches().size(), 1u) << "queued as the session begins";
    RunWokenJobsOnce(scheduler);
    EXPECT_EQ(link.Batches().size(), 1u) << "queued once per session";
    EXPECT_EQ(guard.UnreportedRollbacks(), std::vector<safeapply::Report>{first}) << "not written yet";

    root.Write("etc/strandel/rollback-report.json", safeapply::EncodeReports({first, second}));
    RunWokenJobsOnce(scheduler);
    ASSERT_EQ(link.Batches().size(), 2u);
    EXPECT_EQ(link.Batches()[1].size(), 1u) << "only the new report is queued again";
  }
  EXPECT_EQ(guard.UnreportedRollbacks(), (std::vector<safeapply::Report>{first, second}))
      << "the session ended before the frames were written";

  FakeLink link;
  Scheduler scheduler(waker);
  {
    RollbackReport report(link, &guard, scheduler);
    ASSERT_EQ(link.Batches().size(), 1u);
    EXPECT_EQ(link.Batches()[0].size(), 2u) << "the next session reports both in one batch";
    link.WriteAll();
    RunWokenJobsOnce(scheduler);
    EXPECT_TRUE(guard.UnreportedRollbacks().empty()) << "written: gone from the disk";
  }
  EXPECT_NE(
      link.Logged().find("📤 Sent configuration_rollback (1 package(s) restored after an unconfirmed change)"),
      std::string::npos)
      << link.Logged();
}

TEST(RollbackReportTest, WithoutAGuardNothingIsQueued) {
  FakeLink link;
  strandel::base::Waker waker;
  Scheduler scheduler(waker);
  RollbackReport report(link, nullptr, scheduler);
  EXPECT_TRUE(link.Batches().empty());
}

}  // namespace

// Protocol frames of a client without a connection: what a subscription
// confirmation does to batches that were queued before it, how server
// commands of an unconfirmed subscription are refused, and how rollback
// reports wait for their frame to be written.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "client/client.h"
#include "safeapply/safeapply.h"
#include "testutil/testutil.h"

namespace {

namespace json = strandel::json;
using strandel::base::OneShot;
using strandel::client::Client;

constexpr const char* kConfirm =
    R"({"identifier":"{\"channel\":\"InfraCommandChannel\",\"device_id\":\"SES1\"}","type":"confirm_subscription"})";

struct Fixture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::unique_ptr<Client> client;
  OneShot stop;

  explicit Fixture(strandel::safeapply::Guard* guard = nullptr) {
    auto cfg = std::make_shared<strandel::config::Config>();
    cfg->AP.SerialNumber = "SES1";
    cfg->AP.MACAddress = "aa:bb:cc:00:11:22";
    cfg->AP.DeviceType = "access_point";
    strandel::client::ClientOptions options;
    options.logSink = [lines = lines, mu = mu](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
    options.guard = guard;
    client = std::make_unique<Client>(cfg, options);
  }
  void QueueBatches(int n) {
    for (int i = 0; i < n; ++i) {
      json::Object item{{"command", "c" + std::to_string(i)}, {"shell", "sh"}, {"exit_code", 0}, {"output", ""}};
      ASSERT_TRUE(client->SendBatchIngest(stop, {json::Value(item)}).ok());
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(*mu);
    return *lines;
  }
};

TEST(SessionFramesTest, ConfirmationDropsEveryBatchQueuedBeforeIt) {
  struct Case {
    const char* name;
    int queued;
    std::vector<std::string> expected;  // the whole log, in order
  };
  const Case cases[] = {
      {"nothing queued", 0, {"[SES1] ✅ Subscription confirmed!\n"}},
      {"one batch", 1, {"[SES1] Flushed 1 stale data item(s) on subscription\n", "[SES1] ✅ Subscription confirmed!\n"}},
      {"three batches", 3,
       {"[SES1] Flushed 3 stale data item(s) on subscription\n", "[SES1] ✅ Subscription confirmed!\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.QueueBatches(c.queued);
    ASSERT_EQ(f.client->pendingData(), static_cast<size_t>(c.queued));
    EXPECT_FALSE(f.client->subscribed());
    f.client->handleMessage(kConfirm);
    EXPECT_EQ(f.client->pendingData(), 0u);
    EXPECT_TRUE(f.client->subscribed());
    EXPECT_EQ(f.Lines(), c.expected);
  }
}

TEST(SessionFramesTest, ASecondConfirmationFlushesAgain) {
  Fixture f;
  f.client->handleMessage(kConfirm);
  f.QueueBatches(2);
  f.client->handleMessage(kConfirm);
  EXPECT_EQ(f.client->pendingData(), 0u);
  EXPECT_TRUE(f.client->subscribed());
  const std::vector<std::string> expected{"[SES1] ✅ Subscription confirmed!\n",
                                          "[SES1] Flushed 2 stale data item(s) on subscription\n",
                                          "[SES1] ✅ Subscription confirmed!\n"};
  EXPECT_EQ(f.Lines(), expected);
}

TEST(SessionFramesTest, ServerCommandBeforeConfirmationIsRefusedByTypeOnly) {
  Fixture f;
  f.client->handleMessage(
      R"({"identifier":"x","message":{"type":"run_shell_command","data":{"command":"echo s3cr3t","uuid":"u1"}}})");
  EXPECT_EQ(f.client->pendingFrames(), 0u);  // no reply was queued
  const std::vector<std::string> expected{
      "[SES1] Blocked incoming server command because subscription is not confirmed: run_shell_command\n"};
  EXPECT_EQ(f.Lines(), expected);
}

// A rollback report is queued once per session and leaves the disk only
// when its frame was written: a session that ends first (dropped, stopped)
// leaves it for the next one. A rollback that comes while one is queued is
// queued on its own, without the first again.
TEST(SessionFramesTest, RollbackReportStaysOnDiskUntilItsFrameIsWritten) {
  namespace safeapply = strandel::safeapply;
  strandel::testing::TempDir root;
  const safeapply::Report first{1'700'000'000'000, "push_state", {"network"}, "controller not reached"};
  const safeapply::Report second{1'700'000'100'000, "expected_state", {"poe"}, "controller not reached"};
  root.Write("etc/strandel/rollback-report.json", safeapply::EncodeReports({first}));
  strandel::base::ProcessRunner runner;
  strandel::base::Logger log([](std::string_view) {}, "", false);
  safeapply::Guard guard(strandel::base::DeviceRoot(root.path()), runner, log);
  {
    Fixture f(&guard);
    f.client->reportRollback(f.stop);
    EXPECT_EQ(f.client->pendingData(), 1u);
    f.client->reportRollback(f.stop);
    EXPECT_EQ(f.client->pendingData(), 1u) << "queued once per session";
    EXPECT_EQ(guard.UnreportedRollbacks(), std::vector<safeapply::Report>{first}) << "not written yet";

    root.Write("etc/strandel/rollback-report.json", safeapply::EncodeReports({first, second}));
    f.client->reportRollback(f.stop);
    EXPECT_EQ(f.client->pendingData(), 2u) << "only the new report is queued again";
  }
  EXPECT_EQ(guard.UnreportedRollbacks(), (std::vector<safeapply::Report>{first, second}))
      << "the session ended before the frames were written";
  Fixture next(&guard);
  next.client->reportRollback(next.stop);
  EXPECT_EQ(next.client->pendingData(), 1u) << "the next session reports both in one batch";
}

}  // namespace

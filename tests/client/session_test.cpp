// Protocol frames of a session without a connection: what a subscription
// confirmation does to batches that were queued before it, and how server
// commands of an unconfirmed subscription are refused.

#include "client/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "client/device_context.h"

namespace {

namespace json = strandel::json;
namespace client = strandel::client;

constexpr const char* kConfirm =
    R"({"identifier":"{\"channel\":\"InfraCommandChannel\",\"device_id\":\"SES1\"}","type":"confirm_subscription"})";

// Counts the commands the session hands over.
// Counts the commands the session hands over (on its command worker).
struct CountingSink : client::CommandSink {
  void Handle(const strandel::actioncable::ServerCommand& command) override {
    std::lock_guard lock(mu);
    types_.push_back(command.Type);
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu);
    return types_;
  }
  // The types handed over once there are `n` of them (or after 5 s).
  std::vector<std::string> AwaitTypes(size_t n) {
    for (int i = 0; i < 500 && Types().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Types();
  }

 private:
  std::mutex mu;
  std::vector<std::string> types_;
};

struct SessionFixture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // Before the session, which keeps a subscription to it until it goes.
  strandel::base::OneShot stop;
  std::unique_ptr<client::DeviceContext> device;
  std::unique_ptr<client::Session> session;

  SessionFixture() {
    auto cfg = std::make_shared<strandel::config::Config>();
    cfg->AP.SerialNumber = "SES1";
    cfg->AP.MACAddress = "aa:bb:cc:00:11:22";
    cfg->AP.DeviceType = "access_point";
    client::DeviceOptions options;
    options.logSink = [lines = lines, mu = mu](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
    device = std::make_unique<client::DeviceContext>(cfg, options);
    session = std::make_unique<client::Session>(*device, client::Dialed{nullptr, "controller.test"}, stop);
  }
  void QueueBatches(int n) {
    for (int i = 0; i < n; ++i) {
      json::Object item{
          {"command", "c" + std::to_string(i)}, {"shell", "sh"}, {"exit_code", 0}, {"output", ""}};
      ASSERT_TRUE(session->QueueBatch({json::Value(item)}).ok());
    }
  }
  size_t PendingData() const { return session->Figures().dataFrames; }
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
      {"one batch",
       1,
       {"[SES1] Flushed 1 stale data item(s) on subscription\n", "[SES1] ✅ Subscription confirmed!\n"}},
      {"three batches",
       3,
       {"[SES1] Flushed 3 stale data item(s) on subscription\n", "[SES1] ✅ Subscription confirmed!\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    f.QueueBatches(c.queued);
    ASSERT_EQ(f.PendingData(), static_cast<size_t>(c.queued));
    f.session->Receive(kConfirm);
    EXPECT_EQ(f.PendingData(), 0u);
    EXPECT_EQ(f.Lines(), c.expected);
  }
}

TEST(SessionFramesTest, ASecondConfirmationFlushesAgain) {
  SessionFixture f;
  f.session->Receive(kConfirm);
  f.QueueBatches(2);
  f.session->Receive(kConfirm);
  EXPECT_EQ(f.PendingData(), 0u);
  const std::vector<std::string> expected{"[SES1] ✅ Subscription confirmed!\n",
                                          "[SES1] Flushed 2 stale data item(s) on subscription\n",
                                          "[SES1] ✅ Subscription confirmed!\n"};
  EXPECT_EQ(f.Lines(), expected);
}

TEST(SessionFramesTest, ServerCommandsReachTheSinkOnlyAfterTheConfirmation) {
  constexpr const char* kWelcome = R"({"type":"welcome"})";
  constexpr const char* kShell =
      R"({"identifier":"x","message":{"type":"run_shell_command","data":{"command":"echo s3cr3t","uuid":"u1"}}})";
  SessionFixture f;
  CountingSink sink;
  f.session->Receive(kWelcome);
  strandel::base::Status opened = strandel::base::Error("not yet");
  std::thread opener([&] { opened = f.session->Open(sink); });
  // The subscription request waits in the protocol queue (no connection).
  for (int i = 0; i < 500 && f.session->Figures().protocolFrames == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(f.session->Figures().protocolFrames, 1u);
  EXPECT_TRUE(f.session->Receive(kShell)) << "a refused command does not hold reading";
  f.session->Receive(kConfirm);
  opener.join();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_FALSE(f.session->Receive(kShell)) << "reading holds while the command is handled";
  EXPECT_EQ(sink.AwaitTypes(1), std::vector<std::string>{"run_shell_command"});
  const std::vector<std::string> expected{
      "[SES1] 📨 Received welcome message\n",
      "[SES1] 📤 Sent subscription request for channel InfraCommandChannel (SES1)\n",
      "[SES1] Blocked incoming server command because subscription is not confirmed: run_shell_command\n",
      "[SES1] ✅ Subscription confirmed!\n"};
  EXPECT_EQ(f.Lines(), expected) << "only the refused command's type is logged";
}

}  // namespace

#include "client/commands/upgrade_schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "config/config.h"
#include "pacing/pacing.h"

namespace strandel::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class UpgradeSchedulerTest : public ::testing::Test {
 protected:
  UpgradeSchedulerTest() { config_.AP.MACAddress = "AA:BB:CC:DD:EE:FF"; }

  // One second of delay waits this long.
  std::unique_ptr<UpgradeScheduler> Make(UpgradeScheduler::DelayFn delay,
                                         base::Clock::duration perSecond = 10ms) {
    return std::make_unique<UpgradeScheduler>(
        config_, log_, done_, std::move(delay),
        [this](const std::string& reason) {
          std::lock_guard lock(mu_);
          reasons_.push_back(reason);
          reconnected_.Fire();
        },
        [perSecond](std::chrono::seconds d) { return perSecond * d.count(); });
  }
  static UpgradeScheduler::DelayFn Fixed(std::chrono::seconds d) {
    return [d](std::string_view, int32_t) { return d; };
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }

  config::Config config_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view l) { lines_.emplace_back(l.substr(0, l.size() - 1)); }, "",
                    false};
  base::OneShot stop_;
  base::OneShot done_;
  base::OneShot reconnected_;
  std::mutex mu_;
  std::vector<std::string> reasons_;
};

TEST_F(UpgradeSchedulerTest, SmallSiteTakesTheVersionAndReconnectsAtOnce) {
  auto s = Make(pacing::CalculateClientUpgradeDelay);
  s->scheduleClientUpgrade(stop_, "2.0.0", 19);
  ASSERT_TRUE(reconnected_.WaitFor(5s));
  EXPECT_THAT(Reasons(), ElementsAre("client upgrade to 2.0.0"));
  EXPECT_EQ(config_.CurrentStrandelVersion(), "2.0.0");
  EXPECT_EQ(s->clientUpgradeTarget(), "2.0.0");
  EXPECT_THAT(lines_, ElementsAre("⏫ Client upgrade 1.0.0→2.0.0 scheduled in 0s (population 19)"));

  // The finished schedule keeps its target: the same version again is a no-op.
  s->scheduleClientUpgrade(stop_, "2.0.0", 19);
  s.reset();
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(Reasons().size(), 1u);
}

TEST_F(UpgradeSchedulerTest, DelayComesFromTheMacAndPopulation) {
  auto s = Make(pacing::CalculateClientUpgradeDelay, 1ms);
  s->scheduleClientUpgrade(stop_, "2.0.0", 300);
  ASSERT_TRUE(reconnected_.WaitFor(5s));
  config_.AP.MACAddress.clear();
  s->scheduleClientUpgrade(stop_, "3.0.0", 10000);
  s.reset();
  EXPECT_THAT(lines_, ElementsAre("⏫ Client upgrade 1.0.0→2.0.0 scheduled in 60s (population 300)",
                                  "⏫ Client upgrade 2.0.0→3.0.0 scheduled in 0s (population 10000)"));
}

TEST_F(UpgradeSchedulerTest, SameVersionWhilePendingIsScheduledOnce) {
  auto s = Make(Fixed(20s));
  s->scheduleClientUpgrade(stop_, "2.0.0", 300);
  s->scheduleClientUpgrade(stop_, "2.0.0", 300);
  ASSERT_TRUE(reconnected_.WaitFor(5s));
  s.reset();
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_THAT(Reasons(), ElementsAre("client upgrade to 2.0.0"));
}

TEST_F(UpgradeSchedulerTest, NewerVersionReplacesAPendingOneWithItsFullDelay) {
  auto s = Make(Fixed(10s), 50ms);  // 500 ms per schedule
  s->scheduleClientUpgrade(stop_, "A", 300);
  std::this_thread::sleep_for(250ms);
  const auto pushB = base::Clock::now();
  s->scheduleClientUpgrade(stop_, "B", 300);
  ASSERT_TRUE(reconnected_.WaitFor(5s));
  EXPECT_GE(base::Clock::now() - pushB, 500ms);
  s.reset();
  EXPECT_THAT(Reasons(), ElementsAre("client upgrade to B"));
  EXPECT_EQ(config_.CurrentStrandelVersion(), "B");
}

TEST(UpgradeSchedulerShutdownTest, AbandonsThePendingWait) {
  enum class End { kDone, kStop, kDestroyed };
  for (const End end : {End::kDone, End::kStop, End::kDestroyed}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Fresh events per case: one-shots cannot be re-armed.
    base::OneShot stop, done;
    config::Config cfg;
    base::Logger log([](std::string_view) {}, "", false);
    std::mutex mu;
    std::vector<std::string> reasons;
    auto s = std::make_unique<UpgradeScheduler>(
        cfg, log, done, [](std::string_view, int32_t) { return std::chrono::seconds(1); },
        [&](const std::string& r) {
          std::lock_guard lock(mu);
          reasons.push_back(r);
        },
        [](std::chrono::seconds) { return base::Clock::duration(3s); });
    s->scheduleClientUpgrade(stop, "9.9.9", 300);
    if (end == End::kDone) done.Fire();
    if (end == End::kStop) stop.Fire();
    const auto start = base::Clock::now();
    s.reset();  // cancels and joins the waiter
    EXPECT_LT(base::Clock::now() - start, 2s);
    std::lock_guard lock(mu);
    EXPECT_TRUE(reasons.empty());
    EXPECT_EQ(cfg.CurrentStrandelVersion(), config::kDefaultStrandelVersion);
  }
}

}  // namespace
}  // namespace strandel::client

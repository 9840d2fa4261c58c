#include "simulated_ap/send_slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace strandel::simulated_ap {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(BatchModulusTest, DerivedFromTheMACText) {
  EXPECT_EQ(calculateBatchModulus("aa:bb:cc:dd:ee:ff"), 32);
  EXPECT_EQ(calculateBatchModulus("02:00:00:00:00:44"), 0);
  EXPECT_EQ(calculateBatchModulus("02:00:00:00:00:0f"), 59);
  EXPECT_NE(calculateBatchModulus("AA:BB:CC:DD:EE:FF"), 32) << "no case normalisation";
}

class SendSlotTest : public ::testing::Test {
 protected:
  SendSlotTest() : random_(42) {}

  SendSlot Make() {
    return SendSlot("aa:bb:cc:dd:ee:ff", random_, [this] { return now_; });
  }

  telemetry::Random random_;
  system_clock::time_point now_ = system_clock::time_point(seconds(1700000000));
};

TEST_F(SendSlotTest, SlotDelayLandsOnTheSlotSecond) {
  auto slot = Make();
  const int m = slot.batchModulus();  // 32
  struct {
    int second;
    int64_t wantSeconds;
  } cases[] = {{m, 0}, {m - 1, 1}, {m + 1, 59}, {(m + 30) % 60, 30}};
  for (const auto& c : cases) {
    now_ = system_clock::time_point(seconds(1700000040 - (1700000040 % 60) + c.second)) +
           std::chrono::milliseconds(300);
    for (int k = 0; k < 20; ++k) {
      const auto d = slot.SlotDelay().count();
      EXPECT_GE(d, c.wantSeconds * 1000) << c.second;
      EXPECT_LT(d, c.wantSeconds * 1000 + 1000) << c.second;
    }
  }
}

TEST_F(SendSlotTest, WaitForSlotEndsWhenStopOrDoneFires) {
  auto slot = Make();
  // One second past the slot: the wait would be almost a minute.
  now_ = system_clock::time_point(seconds(1700000040 - (1700000040 % 60) + slot.batchModulus() + 1));
  {
    base::OneShot stop;
    std::thread firer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stop.Fire();
    });
    EXPECT_FALSE(slot.WaitForSlot(stop));
    firer.join();
  }
  {
    base::OneShot stop, done;
    std::thread firer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      done.Fire();
    });
    EXPECT_FALSE(slot.WaitForSlot(stop, &done));
    firer.join();
  }
  base::OneShot fired;
  fired.Fire();
  EXPECT_FALSE(slot.WaitForSlot(fired));
}

TEST_F(SendSlotTest, WaitForSlotReturnsTrueInTheSlot) {
  auto slot = Make();
  now_ = system_clock::time_point(seconds(1700000040 - (1700000040 % 60) + slot.batchModulus()));
  base::OneShot stop;
  EXPECT_TRUE(slot.WaitForSlot(stop));
}

}  // namespace
}  // namespace strandel::simulated_ap

#include "simulated_ap/send_slot.h"

#include <cstdint>
#include <utility>

#include "base/encoding.h"
#include "base/testing_time.h"

namespace strandel::simulated_ap {

int calculateBatchModulus(std::string_view mac) {
  const base::Sha256Digest d = base::Sha256(mac);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
  return static_cast<int>(v % 60);
}

SendSlot::SendSlot(std::string_view mac, telemetry::Random& random, WallClock now)
    : random_(random), now_(std::move(now)), batchModulus_(calculateBatchModulus(mac)) {}

std::chrono::milliseconds SendSlot::SlotDelay() {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  const int s = static_cast<int>(((secs % 60) + 60) % 60);
  const int64_t jitter = random_.Intn(1000);
  if (s == batchModulus_) return std::chrono::milliseconds(jitter);
  const int d = (batchModulus_ - s + 60) % 60;
  return std::chrono::milliseconds(int64_t{d} * 1000 + jitter);
}

bool SendSlot::WaitForSlot(const base::OneShot& stop, const base::OneShot* done) {
  // Tests shorten the wait with the time scale; the slot itself is unchanged.
  const auto deadline = base::Clock::now() + base::ScaledDelay(SlotDelay());
  base::Waker waker;
  auto stopSub = stop.Subscribe(&waker);
  base::OneShot::Subscription doneSub;
  if (done != nullptr) doneSub = done->Subscribe(&waker);
  for (;;) {
    const uint64_t epoch = waker.Epoch();
    if (stop.Fired() || (done != nullptr && done->Fired())) return false;
    if (base::Clock::now() >= deadline) return true;
    waker.WaitChange(epoch, deadline);
  }
}

}  // namespace strandel::simulated_ap

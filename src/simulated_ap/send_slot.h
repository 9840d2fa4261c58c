#pragma once

// The send slot: a simulated device sends its telemetry in one second of the
// minute, derived from its MAC address, so that the documents of a fleet
// reach the controller spread over the minute instead of all at once. The
// simulated firmware upgrade is spread by the same slot.

#include <chrono>
#include <functional>
#include <string_view>

#include "base/sync.h"
#include "telemetry/random.h"

namespace strandel::simulated_ap {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// SHA-256 of the MAC text as configured; first 8 digest bytes big-endian, mod 60.
int calculateBatchModulus(std::string_view mac);

class SendSlot {
 public:
  // The jitter is drawn from `random`, which must outlive the slot.
  SendSlot(std::string_view mac, telemetry::Random& random, WallClock now);

  // The slot second, 0 .. 59.
  int batchModulus() const { return batchModulus_; }
  // Time until this device's slot second, with up to a second of jitter.
  std::chrono::milliseconds SlotDelay();
  // True when the slot has come; false as soon as stop (or done, when given)
  // fires during the wait.
  bool WaitForSlot(const base::OneShot& stop, const base::OneShot* done = nullptr);
  // Seconds from the push of a new firmware to its simulated upgrade.
  int firmwareDelaySeconds() const { return 62 + 14 * batchModulus_; }

 private:
  telemetry::Random& random_;
  WallClock now_;
  const int batchModulus_;
};

}  // namespace strandel::simulated_ap

#pragma once

// What a fleet's summary reads of one simulated device while its sessions
// run. Counters are 32 bits and wrap: readers take differences over a short
// interval, and 32-bit MIPS has no 64-bit atomics.

#include <atomic>
#include <cstdint>

namespace strandel::client {

struct SessionStats {
  enum Phase : int { kWaiting, kEnrolling, kConnecting, kConnected, kBackingOff, kStopped };
  std::atomic<int> phase{kWaiting};
  std::atomic<uint32_t> framesSent{0};
  std::atomic<uint32_t> bytesSent{0};
  std::atomic<uint32_t> reconnects{0};
  std::atomic<uint32_t> errors{0};
};

}  // namespace strandel::client

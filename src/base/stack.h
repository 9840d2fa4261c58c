#pragma once

// A thread's stack keeps every page it ever touched. The agent's threads
// run deep once (a TLS handshake, an enrolment, a large document) and then
// wait shallowly for the rest of their lives; giving the pages below the
// waiting frame back keeps an idle agent, and a fleet of simulated ones,
// at the memory its waiting needs.

#include <chrono>

namespace strandel::base {

// Returns the pages of the calling thread's stack below the current frame
// (less a page of margin) to the system; they are zero-filled again when a
// later call reaches them. A no-op on the main thread, whose stack the
// kernel grows, and under the sanitizers, which keep their own stacks.
void ReleaseUnusedStack();

// For loops: ReleaseUnusedStack at most once per period, from the loop's
// own thread.
class StackTrimmer {
 public:
  explicit StackTrimmer(std::chrono::steady_clock::duration period = std::chrono::seconds(60))
      : period_(period) {}
  void MaybeRelease();

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace strandel::base

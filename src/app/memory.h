#pragma once

#include <cstddef>

namespace strandel::app {

// Stack of every thread the agent starts where it can set one (glibc).
inline constexpr size_t kThreadStackBytes = 256 * 1024;
// What threads get on the devices, whose C library (musl) keeps its own
// default: the smallest stack any agent thread runs on.
inline constexpr size_t kDeviceThreadStackBytes = 128 * 1024;

// Keeps the idle daemon small: one malloc arena for all threads instead of
// one per thread, and modest thread stacks. Call first thing in main,
// before any thread exists. A no-op where the C library has neither knob.
void LimitMemoryFootprint();

}  // namespace strandel::app

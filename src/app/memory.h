#pragma once

#include <cstddef>

namespace strandel::app {

// Stack of every thread the agent starts (its own, Asio's, the libraries').
// The threads wait most of the time and allocate little; musl, which the
// devices run, would give them 128 KiB, glibc the stack rlimit (8 MiB of
// address space each). 256 KiB leaves room for OpenSSL and the parsers.
inline constexpr std::size_t kThreadStackBytes = 256 * 1024;
// musl's own default, half of the above: the stack the parsers are tested
// on, so that the deepest accepted input keeps a margin on any agent thread.
inline constexpr std::size_t kDeviceThreadStackBytes = 128 * 1024;

// Keeps the idle daemon small: one malloc arena for all threads instead of
// one per thread (glibc), and every thread's stack kThreadStackBytes. Call
// first thing in main, before any thread exists.
void LimitMemoryFootprint();

// A fleet's thousands of device threads all allocate: with one arena they
// queue for its lock. Lets glibc spread them over `arenas` arenas; the
// fleet's resident memory stays the same. Only while the process has one
// thread.
void ShareAllocatorArenas(int arenas);
inline constexpr int kFleetArenas = 8;

}  // namespace strandel::app

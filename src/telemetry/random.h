#pragma once

// A thread-safe pseudo-random source. One process-wide instance serves the
// agent (the order of the session's timers, the seeds of the others); each
// simulated access point draws its documents from one of its own, so the
// devices of a fleet never queue for one lock; tests hand a seeded one to a
// simulated access point for repeatable documents.
//
// The engine is SplitMix64: eight bytes of state (a fleet keeps one per
// device) and good enough statistics for simulated figures; nothing here is
// for secrets.

#include <cstdint>
#include <mutex>
#include <random>

namespace strandel::telemetry {

class Random {
 public:
  explicit Random(uint64_t seed);
  // Seeded differently in every process.
  static Random& Process();

  // Uniform in 0 .. n-1; 0 when n <= 0 (never a crash on an empty range).
  int64_t Intn(int64_t n);
  // Uniform in [0, 1).
  double Float64();
  float Float32();
  uint8_t Byte();
  // 64 random bits (the seed of another source).
  uint64_t Uint64();

 private:
  struct SplitMix64 {
    using result_type = uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    result_type operator()() {
      uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
    }
    uint64_t state;
  };

  std::mutex mu_;
  SplitMix64 eng_;
};

}  // namespace strandel::telemetry

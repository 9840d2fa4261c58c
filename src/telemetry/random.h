#pragma once

// A thread-safe pseudo-random source. One process-wide instance serves the
// agent (the simulated documents and the order of the session's timers);
// tests hand a seeded one to a simulated access point for repeatable
// documents.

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

 private:
  std::mutex mu_;
  std::mt19937_64 eng_;
};

}  // namespace strandel::telemetry

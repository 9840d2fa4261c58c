#include "telemetry/random.h"

#include <chrono>

namespace strandel::telemetry {

Random::Random(uint64_t seed) : eng_{seed} {}

Random& Random::Process() {
  static Random* instance = [] {
    std::random_device rd;
    const uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return new Random(seed);  // never destroyed: other threads may draw during exit
  }();
  return *instance;
}

int64_t Random::Intn(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(eng_);
}

double Random::Float64() {
  std::lock_guard lock(mu_);
  return static_cast<double>(eng_() >> 11) * 0x1.0p-53;
}

float Random::Float32() {
  std::lock_guard lock(mu_);
  return static_cast<float>(eng_() >> 40) * 0x1.0p-24f;
}

uint64_t Random::Uint64() {
  std::lock_guard lock(mu_);
  return eng_();
}

uint8_t Random::Byte() {
  std::lock_guard lock(mu_);
  return static_cast<uint8_t>(eng_() >> 56);
}

}  // namespace strandel::telemetry

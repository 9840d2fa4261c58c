#include "base/testing_time.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace strandel::base {

double TestTimeScale() {
  static const double kScale = [] {
    const char* env = std::getenv("STRANDEL_TEST_TIME_SCALE");
    if (env == nullptr || *env == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(env, &end);
    if (end == env || *end != '\0' || !std::isfinite(v) || v <= 0) return 1.0;
    return v;
  }();
  return kScale;
}

std::chrono::nanoseconds ScaledDelay(std::chrono::nanoseconds d) {
  const double scale = TestTimeScale();
  if (scale == 1.0) return d;
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(d.count()) * scale));
}

std::chrono::nanoseconds ScaledBound(std::chrono::nanoseconds d) {
  return std::max(ScaledDelay(d), std::min<std::chrono::nanoseconds>(d, kSlowMachineFloor));
}

int64_t TestClockOffsetSeconds() {
  static const int64_t kOffset = [] {
    const char* env = std::getenv("STRANDEL_TEST_CLOCK_OFFSET");
    if (env == nullptr || *env == '\0') return int64_t{0};
    char* end = nullptr;
    const long long v = std::strtoll(env, &end, 10);
    if (end == env || *end != '\0') return int64_t{0};
    return static_cast<int64_t>(v);
  }();
  return kOffset;
}

}  // namespace strandel::base

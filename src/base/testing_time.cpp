#include "base/testing_time.h"

#include <cmath>
#include <cstdlib>

namespace strandel::base {

double TestTimeScale() {
  static const double scale = [] {
    const char* env = std::getenv("STRANDEL_TEST_TIME_SCALE");
    if (env == nullptr || *env == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(env, &end);
    if (end == env || *end != '\0' || !std::isfinite(v) || v <= 0) return 1.0;
    return v;
  }();
  return scale;
}

std::chrono::nanoseconds ScaledDelay(std::chrono::nanoseconds d) {
  const double scale = TestTimeScale();
  if (scale == 1.0) return d;
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(d.count()) * scale));
}

}  // namespace strandel::base

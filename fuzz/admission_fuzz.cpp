// Admission answers come from an endpoint in front of the controller: any
// body must give an answer, and the wait derived from any hint must stay a
// duration the clock and the log can carry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/format.h"
#include "check.h"
#include "client/admission.h"

namespace cl = strandel::client;

using strandel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const cl::AdmissionAnswer answer = cl::ParseAdmissionAnswer(body);
  // A deferral always says how long; an admission needs no wait.
  Check(answer.admitted || answer.retryAfter != 0);
  if (answer.admitted) return 0;

  const int64_t bound = cl::AdmissionJitterBound(answer.retryAfter);
  Check(bound >= 1 && bound <= cl::kMaxAdmissionRetryAfter);
  for (int64_t jitter : {int64_t{0}, bound / 2, bound}) {
    const auto wait = cl::AdmissionWait(answer.retryAfter, jitter);
    Check(wait.count() >= 1 && wait.count() <= 2 * cl::kMaxAdmissionRetryAfter);
    const std::chrono::nanoseconds ns = wait;
    Check(!strandel::base::FormatDuration(ns).empty());
    Check(std::chrono::steady_clock::now() + ns > std::chrono::steady_clock::now());
  }
  return 0;
}

#include "client/admission.h"

#include <algorithm>

#include "base/json.h"

namespace strandel::client {

AdmissionAnswer ParseAdmissionAnswer(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return {};
  const auto& obj = doc->as_object();
  AdmissionAnswer answer;
  if (!json::ReadBool(json::Find(obj, "admit"), "admit", answer.admitted)) return {};
  if (!json::ReadInt64(json::Find(obj, "retry_after"), "retry_after", answer.retryAfter)) return {};
  if (answer.retryAfter == 0) answer.retryAfter = 10;
  return answer;
}

int64_t AdmissionJitterBound(int64_t retryAfter) {
  return std::max<int64_t>(std::min(retryAfter, kMaxAdmissionRetryAfter), 1);
}

std::chrono::seconds AdmissionWait(int64_t retryAfter, int64_t jitter) {
  const int64_t hint = std::min(retryAfter, kMaxAdmissionRetryAfter);
  const int64_t extra = std::clamp<int64_t>(jitter, 0, AdmissionJitterBound(retryAfter));
  // A negative hint is at least -2^63 and extra is small, so the sum fits.
  return std::chrono::seconds(std::max<int64_t>(hint + extra, 1));
}

}  // namespace strandel::client

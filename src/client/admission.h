#pragma once

// The controller's admission gate: what its answer says and how long the
// agent waits before asking again. Every answer that cannot be read admits
// the device, so a broken gate never keeps it off the controller.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace strandel::client {

struct AdmissionAnswer {
  bool admitted = true;
  int64_t retryAfter = 0;  // whole seconds; 10 when deferred without a hint
};

// Reads the body of an admission answer ({"admit":false,"retry_after":2}).
// A body that is not a JSON object, or whose "admit" or "retry_after" has
// the wrong type, admits. The HTTP status is not part of the answer.
AdmissionAnswer ParseAdmissionAnswer(std::string_view body);

// The longest hint honoured. Hints beyond it would overflow the wait's
// nanosecond count and the clock arithmetic of the sleep, and a device
// waiting that long at the gate is lost to the controller anyway.
inline constexpr int64_t kMaxAdmissionRetryAfter = 24 * 60 * 60;

// The upper bound of the random jitter added to a hint: the hint (limited
// to kMaxAdmissionRetryAfter), at least 1.
int64_t AdmissionJitterBound(int64_t retryAfter);

// The wait before the next check: the limited hint plus `jitter` (drawn
// from 0 to AdmissionJitterBound), never shorter than 1 s.
std::chrono::seconds AdmissionWait(int64_t retryAfter, int64_t jitter);

}  // namespace strandel::client

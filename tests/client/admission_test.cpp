#include "client/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"

namespace strandel::client {
namespace {

TEST(AdmissionAnswerTest, ReadsTheBodyAndAdmitsWhatItCannotRead) {
  struct Case {
    std::string body;
    bool admitted;
    int64_t retryAfter;
  };
  const std::vector<Case> cases = {
      {R"({"admit":true})", true, 10},
      {R"({"admit":false})", false, 10},
      {R"({"admit":false,"retry_after":2})", false, 2},
      {R"({"ADMIT":false,"Retry_After":0})", false, 10},
      {R"({"admit":false,"retry_after":-3})", false, -3},
      {R"({"admit":null,"retry_after":null})", true, 10},
      {R"({})", true, 10},
      // Unreadable answers fail open.
      {R"({"admit":"no","retry_after":2})", true, 0},
      {R"({"admit":false,"retry_after":"2"})", true, 0},
      {R"([{"admit":false}])", true, 0},
      {"<html><body>Bad Gateway</body></html>", true, 0},
      {"", true, 0},
  };
  for (const Case& c : cases) {
    const AdmissionAnswer a = ParseAdmissionAnswer(c.body);
    EXPECT_EQ(a.admitted, c.admitted) << c.body;
    EXPECT_EQ(a.retryAfter, c.retryAfter) << c.body;
  }
}

TEST(AdmissionWaitTest, HintPlusJitterAtLeastOneSecond) {
  struct Case {
    int64_t retryAfter;
    int64_t jitter;
    int64_t bound;
    int64_t seconds;
  };
  constexpr int64_t kMax = kMaxAdmissionRetryAfter;
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  const std::vector<Case> cases = {
      {10, 0, 10, 10},
      {10, 10, 10, 20},
      {2, 1, 2, 3},
      {0, 0, 1, 1},
      {-3, 1, 1, 1},
      {kLowest, 1, 1, 1},
      // Hints the clock could not carry are held to the longest honoured one.
      {kMax + 1, kMax, kMax, 2 * kMax},
      {kHuge, kHuge, kMax, 2 * kMax},
      {kHuge, 0, kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdmissionJitterBound(c.retryAfter), c.bound) << c.retryAfter;
    const std::chrono::seconds wait = AdmissionWait(c.retryAfter, c.jitter);
    EXPECT_EQ(wait.count(), c.seconds) << c.retryAfter << " + " << c.jitter;
  }
  // The deferral log line prints the wait as a duration.
  EXPECT_EQ(base::FormatDuration(AdmissionWait(kHuge, kHuge)), "48h0m0s");
  EXPECT_EQ(base::FormatDuration(AdmissionWait(2, 1)), "3s");
}

}  // namespace
}  // namespace strandel::client

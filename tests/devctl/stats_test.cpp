#include "devctl/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strandel::devctl {
namespace {

// Current figures and totals print as they are; sessions opened, closed and
// dropped and the traffic are taken since the last line, the traffic per
// second of the interval.
TEST(SummaryLineTest, ShowsStateTotalsAndIntervalFigures) {
  struct Case {
    const char* name;
    Stats now;
    Stats last;
    double seconds;
    std::string line;
  };
  Stats fleet;
  fleet.connected = 1000;
  fleet.subscribed = 998;
  fleet.opened = 1003;
  fleet.closed = 2;
  fleet.dropped = 1;
  fleet.frames = 5412;
  fleet.bytes = 10ull << 30;  // beyond 32 bits
  fleet.enrolled = 1000;
  fleet.enrolErrors = 4;
  fleet.errors = 7;
  Stats earlier = fleet;
  earlier.opened = 1000;
  earlier.closed = 0;
  earlier.frames = 5000;
  earlier.bytes = fleet.bytes - 10 * 1024 * 1024;
  const std::vector<Case> cases = {
      {"first line", fleet, Stats{}, 10.0,
       "devctl: 1000 connected, 998 subscribed, +1003 sessions, 2 closed, 1 dropped; received 541.2 "
       "frames/s, "
       "1048576.0 KiB/s; 1000 enrolled, 4 enrol errors, 7 errors"},
      {"since the last line", fleet, earlier, 10.0,
       "devctl: 1000 connected, 998 subscribed, +3 sessions, 2 closed, 0 dropped; received 41.2 frames/s, "
       "1024.0 KiB/s; 1000 enrolled, 4 enrol errors, 7 errors"},
      {"rates over the interval's real length", fleet, earlier, 4.0,
       "devctl: 1000 connected, 998 subscribed, +3 sessions, 2 closed, 0 dropped; received 103.0 frames/s, "
       "2560.0 KiB/s; 1000 enrolled, 4 enrol errors, 7 errors"},
      {"nothing yet", Stats{}, Stats{}, 10.0,
       "devctl: 0 connected, 0 subscribed, +0 sessions, 0 closed, 0 dropped; received 0.0 frames/s, 0.0 "
       "KiB/s; "
       "0 enrolled, 0 enrol errors, 0 errors"},
      {"a zero-length interval divides by nothing", earlier, earlier, 0.0,
       "devctl: 1000 connected, 998 subscribed, +0 sessions, 0 closed, 0 dropped; received 0.0 frames/s, "
       "0.0 KiB/s; 1000 enrolled, 4 enrol errors, 7 errors"},
  };
  for (const auto& c : cases) EXPECT_EQ(SummaryLine(c.now, c.last, c.seconds), c.line) << c.name;
}

}  // namespace
}  // namespace strandel::devctl

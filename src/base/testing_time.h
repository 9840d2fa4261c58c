#pragma once

// Tests shorten the agent's fixed retry delays through one setting: the
// environment variable STRANDEL_TEST_TIME_SCALE, a positive factor such as
// 0.01. Unset, empty or invalid means 1 (production). Only the time actually
// waited is scaled; log lines keep printing the nominal delay.

#include <chrono>
#include <cstdint>

namespace strandel::base {

// The factor, read from the environment once per process.
double TestTimeScale();

// d multiplied by TestTimeScale(). For waits: retry delays, periods.
std::chrono::nanoseconds ScaledDelay(std::chrono::nanoseconds d);

// A time limit on work (a tool, a shell command, the controller's welcome)
// as actually waited: scaled like a delay, so that tests of a hung peer or
// tool stay short, but never below kSlowMachineFloor (or d itself when that
// is shorter). A slow or loaded machine (a test under qemu) needs the same
// seconds to start a process or finish a handshake whatever the scale: a
// scaled-down limit would cut off work that is merely slow.
inline constexpr std::chrono::seconds kSlowMachineFloor{3};
std::chrono::nanoseconds ScaledBound(std::chrono::nanoseconds d);

// Seconds added to the wall clock where the agent judges certificate times,
// from STRANDEL_TEST_CLOCK_OFFSET (a whole number, negative for a clock in
// the past, as a device has before NTP runs). Unset or invalid means 0.
int64_t TestClockOffsetSeconds();

}  // namespace strandel::base

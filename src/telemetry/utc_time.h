#pragma once

// Times of day in UTC as the reports write them: the simulated firmware
// upgrade's schedule and the rollback report's time stamp.

#include <cstdint>
#include <string>

namespace strandel::telemetry {

// "2024-06-10 14:03:07 UTC" and "2024-06-10T14:03:07Z" for seconds since the
// epoch; computed without time_t so dates after 2038 work on 32-bit devices.
std::string FormatHumanUTC(int64_t seconds);
std::string FormatRFC3339UTC(int64_t seconds);

}  // namespace strandel::telemetry

#include "telemetry/utc_time.h"

#include <cstdio>

namespace strandel::telemetry {

namespace {

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days-to-civil conversion on the proleptic Gregorian calendar.
CivilTime ToCivil(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime t{};
  t.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  t.month = static_cast<unsigned>(m);
  t.day = static_cast<unsigned>(d);
  t.hour = static_cast<unsigned>(rem / 3600);
  t.minute = static_cast<unsigned>(rem % 3600 / 60);
  t.second = static_cast<unsigned>(rem % 60);
  return t;
}

std::string FormatCivil(int64_t seconds, const char* fmt) {
  const CivilTime t = ToCivil(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

}  // namespace

std::string FormatHumanUTC(int64_t seconds) {
  return FormatCivil(seconds, "%04lld-%02u-%02u %02u:%02u:%02u UTC");
}

std::string FormatRFC3339UTC(int64_t seconds) {
  return FormatCivil(seconds, "%04lld-%02u-%02uT%02u:%02u:%02uZ");
}

}  // namespace strandel::telemetry

// The clock sanity rule: this binary cannot run before the day it was built.
// Kept in a file of its own because it alone depends on the build date.

#include <cstring>
#include <ctime>

#include "certmgr/store.h"

namespace strandel::certmgr {

int64_t EarliestPlausibleTime() {
  // __DATE__ is "Mmm dd yyyy" in the compiler's local time; a day's margin
  // covers the time zones.
  static const int64_t kEarliest = [] {
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    struct tm tm {};
    for (int i = 0; i < 12; ++i) {
      if (std::strncmp(kMonths + 3 * i, date, 3) == 0) tm.tm_mon = i;
    }
    tm.tm_mday = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
    tm.tm_year =
        (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0') - 1900;
    return static_cast<int64_t>(::timegm(&tm)) - 24 * 60 * 60;
  }();
  return kEarliest;
}

}  // namespace strandel::certmgr

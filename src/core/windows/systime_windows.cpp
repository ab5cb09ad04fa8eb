#include <time.h>

#include "core/systime.h"

namespace tlx::core {

std::tm local_tm(std::time_t t, long& utc_offset) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  // The local fields read as UTC, less the instant itself: the offset in force at t.
  std::tm copy = tm;
  utc_offset = static_cast<long>(::_mkgmtime(&copy) - t);
  return tm;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

std::time_t utc_time(std::tm tm) { return ::_mkgmtime(&tm); }

}  // namespace tlx::core

#include "core/systime.h"

namespace tlx::core {

std::tm local_tm(std::time_t t, long& utc_offset) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  utc_offset = tm.tm_gmtoff;
  return tm;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::time_t utc_time(std::tm tm) { return ::timegm(&tm); }

}  // namespace tlx::core

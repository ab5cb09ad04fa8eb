#pragma once
// Calendar conversions of the C library that differ between systems.
#include <ctime>

namespace tlx::core {

// Broken-down local time, and its offset from UTC in seconds east.
std::tm local_tm(std::time_t t, long& utc_offset);
std::tm utc_tm(std::time_t t);
// The inverse of utc_tm (timegm).
std::time_t utc_time(std::tm tm);

}  // namespace tlx::core

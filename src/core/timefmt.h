#pragma once
// RFC 3339 texts of points in time, as they appear on the wire and in logs.
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace tlx::core {

// UTC with nanoseconds, trailing zeros (and a bare dot) trimmed: "2026-10-26T01:56:43.5Z".
std::string rfc3339_nano_utc(SysTime t);
// UTC in whole seconds: "2026-10-26T01:56:43Z".
std::string rfc3339_utc(SysTime t);
// Local time with milliseconds and offset: "2026-10-26T02:56:43.000+01:00" ("Z" for UTC).
std::string rfc3339_millis_local(SysTime t);
// Local time with nanoseconds (trimmed as above) and offset ("Z" for UTC).
std::string rfc3339_nano_local(SysTime t);
// Local time in whole seconds with offset.
std::string rfc3339_local(SysTime t);
// Local time of day as people read it: "14:05:09".
std::string hh_mm_ss_local(SysTime t);
// A duration as Go writes short ones, to the millisecond: "300ms", "1.5s", "30s".
std::string duration_text(std::chrono::steady_clock::duration d);

// Parses RFC 3339 with optional fraction and "Z" or a numeric offset. Fails for points in time
// that SysTime cannot hold (before 1678 or after 2261).
std::optional<SysTime> parse_rfc3339(std::string_view s);

// Seconds since 1970 from outside input; nullopt for points that SysTime cannot hold.
std::optional<SysTime> from_unix_seconds(int64_t s);

// The wire's zero time (year 1, as Go writes an unset time); nullopt in memory.
using MaybeTime = std::optional<SysTime>;
inline constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";
// True if s is a zero time in any offset form ("0001-01-01T00:00:00Z", "...+00:00").
bool is_zero_time_text(std::string_view s);

}  // namespace tlx::core

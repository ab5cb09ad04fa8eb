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

// Parses RFC 3339 with optional fraction and "Z" or a numeric offset.
std::optional<SysTime> parse_rfc3339(std::string_view s);

}  // namespace tlx::core

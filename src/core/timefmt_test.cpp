#include "core/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

using namespace tlx::core;
using namespace std::chrono;

TEST(TimeFormat, UtcForms) {
  auto base = sys_days(year(2026) / 10 / 26) + hours(1) + minutes(56) + seconds(43);
  struct Case {
    SysTime t;
    const char* nano;
    const char* whole;
  } cases[] = {
      {base, "2026-10-26T01:56:43Z", "2026-10-26T01:56:43Z"},
      {base + milliseconds(500), "2026-10-26T01:56:43.5Z", "2026-10-26T01:56:43Z"},
      {base + nanoseconds(120), "2026-10-26T01:56:43.00000012Z", "2026-10-26T01:56:43Z"},
      {SysTime{} - nanoseconds(1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_nano_utc(c.t), c.nano);
    EXPECT_EQ(rfc3339_utc(c.t), c.whole);
    auto back = parse_rfc3339(c.nano);
    ASSERT_TRUE(back) << c.nano;
    EXPECT_EQ(*back, c.t);
  }
}

TEST(TimeFormat, LocalWithOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto t = sys_days(year(2026) / 1 / 15) + hours(12) + milliseconds(7);
  EXPECT_EQ(rfc3339_millis_local(t), "2026-01-15T13:00:00.007+01:00");
  EXPECT_EQ(rfc3339_nano_local(t + nanoseconds(500)), "2026-01-15T13:00:00.0070005+01:00");
  EXPECT_EQ(rfc3339_local(t), "2026-01-15T13:00:00+01:00");
  EXPECT_EQ(parse_rfc3339("2026-01-15T13:00:00.007+01:00"), std::optional<SysTime>(t));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rfc3339_millis_local(t), "2026-01-15T12:00:00.007Z");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TimeFormat, RejectsMalformed) {
  for (const char* bad : {"", "2026-10-26", "2026-10-26T01:56:43", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-10-26T01:56:43.Z", "2026-10-26T01:56:43+0100",
                          "2026-10-26T01:56:43Zjunk", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(TimeFormat, ZeroTimeText) {
  EXPECT_TRUE(is_zero_time_text(kZeroTimeText));
  EXPECT_TRUE(is_zero_time_text("0001-01-01T00:00:00+00:00"));
  EXPECT_FALSE(is_zero_time_text("0001-01-01T00:00:01Z"));
  EXPECT_FALSE(is_zero_time_text("2026-01-01T00:00:00Z"));
}

// Unix seconds from outside input: beyond what SysTime holds (about 1678 to 2262) is no time.
TEST(TimeFmt, FromUnixSecondsRefusesWhatSysTimeCannotHold) {
  struct Fall {
    int64_t s;
    std::optional<std::string> text;
  } faelle[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1767225600, "2026-01-01T00:00:00Z"},
      {9223372036, "2262-04-11T23:47:16Z"},
      {9223372037, std::nullopt},
      {9767225600, std::nullopt},
      {-9223372036, "1677-09-21T00:12:44Z"},
      {-9223372037, std::nullopt},
      {std::numeric_limits<int64_t>::max(), std::nullopt},
      {std::numeric_limits<int64_t>::min(), std::nullopt},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.s);
    auto t = tlx::core::from_unix_seconds(f.s);
    ASSERT_EQ(t.has_value(), f.text.has_value());
    if (t) {
      EXPECT_EQ(tlx::core::rfc3339_utc(*t), *f.text);
    }
  }
}

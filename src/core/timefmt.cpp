#include "core/timefmt.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/systime.h"

namespace tlx::core {

namespace {

using namespace std::chrono;

struct Split {
  std::time_t secs;
  int64_t nanos;  // 0..999999999
};

Split split(SysTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    s -= 1;
  }
  return {static_cast<std::time_t>(s), rem};
}

std::string date_time(const std::tm& tm) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string offset_text(long gmtoff) {
  if (gmtoff == 0) return "Z";
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return buf;
}

std::string nano_fraction(int64_t nanos) {
  if (nanos == 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string frac(buf);
  while (frac.back() == '0') frac.pop_back();
  return frac;
}

enum class Frac { none, millis, nanos };

std::string local(SysTime t, Frac frac) {
  Split sp = split(t);
  long offset = 0;
  std::tm tm = local_tm(sp.secs, offset);
  std::string out = date_time(tm);
  if (frac == Frac::nanos) out += nano_fraction(sp.nanos);
  if (frac == Frac::millis) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(sp.nanos / 1'000'000));
    out += buf;
  }
  out += offset_text(offset);
  return out;
}

bool num(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return r.ec == std::errc() && r.ptr == s.data() + pos + len;
}

}  // namespace

std::string rfc3339_nano_utc(SysTime t) {
  Split sp = split(t);
  std::tm tm = utc_tm(sp.secs);
  std::string out = date_time(tm) + nano_fraction(sp.nanos);
  out += 'Z';
  return out;
}

std::string rfc3339_utc(SysTime t) {
  Split sp = split(t);
  std::tm tm = utc_tm(sp.secs);
  return date_time(tm) + "Z";
}

std::string rfc3339_millis_local(SysTime t) { return local(t, Frac::millis); }
std::string rfc3339_nano_local(SysTime t) { return local(t, Frac::nanos); }
std::string rfc3339_local(SysTime t) { return local(t, Frac::none); }

std::string hh_mm_ss_local(SysTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  long offset = 0;
  std::tm tm = local_tm(s, offset);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string duration_text(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "s";
}

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (!num(s, 0, 4, Y) || !num(s, 5, 2, M) || !num(s, 8, 2, D) || !num(s, 11, 2, h) || !num(s, 14, 2, m) ||
      !num(s, 17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (pos + 6 != s.size() || s[pos + 3] != ':' || !num(s, pos + 1, 2, oh) || !num(s, pos + 4, 2, om))
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (Y < 1678 || Y > 2261) return std::nullopt;  // beyond a 64-bit nanosecond clock
  auto days = sys_days(year(Y) / month(M) / day(D));
  if (!year_month_day(year(Y) / month(M) / day(D)).ok()) return std::nullopt;
  auto tp = time_point_cast<SysTime::duration>(days + hours(h) + minutes(m) + seconds(sec) + nanoseconds(nanos) -
                                               seconds(offset));
  return tp;
}

bool is_zero_time_text(std::string_view s) {
  return s.starts_with("0001-01-01T00:00:00") &&
         (s.size() == 20 ? s[19] == 'Z' : s.substr(19).find_first_not_of("+-:0") == std::string_view::npos);
}

std::optional<SysTime> from_unix_seconds(int64_t s) {
  using D = SysTime::duration;
  constexpr int64_t per_second = std::chrono::duration_cast<D>(std::chrono::seconds(1)).count();
  if (s > std::numeric_limits<D::rep>::max() / per_second || s < std::numeric_limits<D::rep>::min() / per_second) {
    return std::nullopt;
  }
  return SysTime(D(s * per_second));
}

}  // namespace tlx::core

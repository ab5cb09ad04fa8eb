/*
 * Turns a log record into one line of text. The two format functions put different prefixes before
 * the same tail from after_time(), which writes level, message and attributes in their order.
 * Value::text() renders each kind without quotes through a visitor; quoting is decided afterwards,
 * and for attribute values only where the kind is a string or an error.
 */
#include "logger/record.h"

#include <charconv>
#include <cmath>

#include "core/quote.h"
#include "core/timefmt.h"

namespace tlx::logger {

namespace {

// Walks the text by decoded character, not by byte, so "grüße" passes while a lone 0xff byte
// forces quotes. Empty text needs them too, or nothing would follow the equals sign.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = core::decode_utf8(s.substr(i), width);
    if (r == core::kInvalidRune || r == ' ' || r == '=' || r == '"' || !core::is_print_rune(r)) return true;
    i += width;
  }
  return false;
}

// Go's strconv.FormatFloat(v, 'g', -1, 64): shortest digits, exponent form from 1e+06 up and
// below 1e-04.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form comes first because its exponent decides the notation. 1234567.0 gives
  // "1.234567e+06", exponent 6, and is returned as it is; 100000.0 gives "1e+05", exponent 5, and
  // is written again as "100000".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  auto epos = s.find('e');
  std::string_view exp_text = s.substr(epos + 1);
  // from_chars takes a minus sign but no plus; with "+06" exp would stay 0 and the fixed form
  // would be chosen.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Digits of v / 10^prec after the point, trailing zeros dropped; v becomes the integer part.
std::string fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  // Goes from the last digit to the first. With v = 1050 and prec = 3 the final 0 is skipped, then
  // 5 and 0 are put in front, giving ".05" and leaving v = 1. All prec steps must run even for
  // zeros, since they also reduce v.
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

// Go's time.Duration.String: "1h2m3.5s", "1.5s", "250ms", "1.5µs", "0s".
std::string duration_text(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // Negating as unsigned also covers the smallest int64_t, whose magnitude does not fit the signed
  // type.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    int prec = 0;
    std::string unit;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // From here u counts whole seconds, then minutes, then hours, and the text grows at the front.
    // For 10921.5 s: 10921 % 60 = 1 gives "1.5s", 182 % 60 = 2 gives "2m", and the remaining 3
    // gives "3h".
    std::string frac = fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return n < 0 ? "-" + out : out;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string level_text(Level level) {
  int l = static_cast<int>(level);
  auto named = [](const char* base, int delta) {
    if (delta == 0) return std::string(base);
    return std::string(base) + (delta > 0 ? "+" : "") + std::to_string(delta);
  };
  // A level is named after the closest named one at or below it. Below Debug there is none, so -8
  // becomes "DEBUG-4", the minus coming from the number itself.
  if (l < static_cast<int>(Level::Info)) return named("DEBUG", l - static_cast<int>(Level::Debug));
  if (l < static_cast<int>(Level::Warn)) return named("INFO", l - static_cast<int>(Level::Info));
  if (l < static_cast<int>(Level::Error)) return named("WARN", l - static_cast<int>(Level::Warn));
  return named("ERROR", l - static_cast<int>(Level::Error));
}

std::string Value::text() const {
  return std::visit(Overload{
                        [](const std::string& s) { return s; },
                        [](int64_t v) { return std::to_string(v); },
                        [](uint64_t v) { return std::to_string(v); },
                        [](double v) { return float_text(v); },
                        [](bool v) { return std::string(v ? "true" : "false"); },
                        [](std::chrono::nanoseconds d) { return duration_text(d); },
                        [](const core::Error& e) { return e.text(); },
                    },
                    v_);
}

// The pointer leads into attrs, so it holds only while the record lives and that list is not
// changed.
const Value* Record::attr(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

std::string quote_if_needed(std::string_view s) { return needs_quoting(s) ? core::quote(s) : std::string(s); }

namespace {
// Line breaks in messages, keys and textual values end up as escapes inside quotes, so the newline
// added at the end is the only one.
std::string after_time(const Record& record) {
  std::string line = "level=" + level_text(record.level);
  line += " msg=" + quote_if_needed(record.msg);
  for (const auto& a : record.attrs) {
    line += ' ';
    line += quote_if_needed(a.key);
    line += '=';
    auto kind = a.value.kind();
    // Numbers, flags and durations never need quotes (a duration's "µ" included).
    bool textual = kind == Value::Kind::String || kind == Value::Kind::Error;
    line += textual ? quote_if_needed(a.value.text()) : a.value.text();
  }
  line += '\n';
  return line;
}
}  // namespace

std::string format_line(const Record& record) {
  return "time=" + core::rfc3339_millis_local(record.time) + " " + after_time(record);
}

std::string format_journal_line(const Record& record) {
  // err, warning, info, debug
  const char* prio = record.level >= Level::Error ? "<3>"
                     : record.level >= Level::Warn ? "<4>"
                     : record.level >= Level::Info ? "<6>"
                                                   : "<7>";
  return prio + after_time(record);
}

}  // namespace tlx::logger

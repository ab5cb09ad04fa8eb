#include "logger/record.h"

#include <charconv>
#include <cmath>

#include "core/timefmt.h"

namespace tlx::logger {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence as Go does: overlong forms, surrogates and values past U+10FFFF
// are invalid and consume one byte.
char32_t decode_utf8(std::string_view s, size_t& width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    width = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      width = 3;
      return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      width = 4;
      return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
    }
  }
  return kInvalid;
}

// Go's unicode.IsPrint without its full tables: controls, separators other than the ASCII
// blank, format characters, private use and noncharacters are not printable; unassigned code
// points count as printable.
bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const auto& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = decode_utf8(s.substr(i), width);
    if (r == kInvalid || r == ' ' || r == '=' || r == '"' || !is_print(r)) return true;
    i += width;
  }
  return false;
}

void append_hex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Go's strconv.Quote.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = decode_utf8(s.substr(i), width);
    std::string_view raw = s.substr(i, width);
    i += width;
    if (r == kInvalid) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(raw[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (is_print(r)) {
      out += raw;
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            append_hex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            append_hex(out, r, 4);
          } else {
            out += "\\U";
            append_hex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

// Go's strconv.FormatFloat(v, 'g', -1, 64): shortest digits, exponent form from 1e+06 up and
// below 1e-04.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  auto epos = s.find('e');
  std::string_view exp_text = s.substr(epos + 1);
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

const Value* Record::attr(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

std::string quote_if_needed(std::string_view s) { return needs_quoting(s) ? quote(s) : std::string(s); }

std::string format_line(const Record& record) {
  std::string line = "time=" + core::rfc3339_millis_local(record.time);
  line += " level=" + level_text(record.level);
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

}  // namespace tlx::logger

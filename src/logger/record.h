#pragma once
// Log records, their attribute values and the key=value line they are written as.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace tlx::logger {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels in between read like "INFO+2".
std::string level_text(Level level);

class Value {
 public:
  enum class Kind { String, Int, Uint, Float, Bool, Duration, Error };

  Value() = default;
  Value(const char* s) : v_(std::string(s != nullptr ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  // A template so that pointers do not turn into bool silently.
  template <std::same_as<bool> B>
  Value(B v) : v_(v) {}
  Value(const core::Error& e) : v_(e) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The string of a String value, nullptr for every other kind.
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  // The value's text before any quoting: an Error gives its text, a duration reads like "1.5s".
  std::string text() const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, core::Error> v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  core::SysTime time;
  Level level = Level::Info;
  std::string msg;
  std::vector<Attr> attrs;

  // The first attribute with this key, nullptr if there is none.
  const Value* attr(std::string_view key) const;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void handle(const Record& record) = 0;
};

// One line, newline included: time=<local, ms> level=<LEVEL> msg=<msg> key=value ...
std::string format_line(const Record& record);
// The same for the journal, which keeps its own time: "<prio>" (syslog's, as systemd reads it
// from standard error) in place of the time: <4>level=WARN msg=<msg> key=value ...
std::string format_journal_line(const Record& record);

// The text as written after "key=": unchanged unless it is empty or holds a blank, '=', '"' or
// a character that is not printable; then quoted with Go-style escapes.
std::string quote_if_needed(std::string_view s);

}  // namespace tlx::logger

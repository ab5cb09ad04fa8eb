#pragma once
// A time zone from its compiled IANA form (TZif, version 2 or later, with the POSIX TZ rule of
// its footer for the times after the last listed change).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tlx::modules::system_updates {

class TzifZone {
 public:
  static core::Result<TzifZone> parse(std::string_view bytes);

  // The offset from UTC at t, and when the period with that offset began.
  struct Info {
    std::chrono::seconds offset{0};
    std::chrono::sys_seconds begin{};
  };
  Info info(std::chrono::sys_seconds t) const;
  std::chrono::local_seconds lokal(std::chrono::sys_seconds t) const;
  // The earliest moment that shows local time l; a local time that a clock change skips is the
  // moment of that change.
  std::chrono::sys_seconds frueheste(std::chrono::local_seconds l) const;

  // The POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3").
  struct Regel {
    enum class Art { julian1, julian0, monat };  // Jn (no Feb 29), n (from 0), Mm.w.d
    Art art = Art::monat;
    int tag = 0, woche = 0, monat = 0;
    std::chrono::seconds zeit{7200};
  };
  struct Posix {
    std::chrono::seconds std_offset{0};
    bool hat_dst = false;
    std::chrono::seconds dst_offset{0};
    Regel beginn, ende;
  };
  static core::Result<Posix> parsePosix(std::string_view tz);

 private:
  struct Typ {
    std::chrono::seconds offset{0};
    bool dst = false;
  };
  Info posixInfo(std::chrono::sys_seconds t) const;

  std::vector<std::chrono::sys_seconds> wechsel_;
  std::vector<uint8_t> typIndex_;
  std::vector<Typ> typen_;
  bool hatPosix_ = false;
  Posix posix_;
};

}  // namespace tlx::modules::system_updates

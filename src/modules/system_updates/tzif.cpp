#include "modules/system_updates/tzif.h"

#include <algorithm>
#include <array>

namespace tlx::modules::system_updates {

using namespace std::chrono;

namespace {

constexpr seconds kTag{86400};

class Leser {
 public:
  explicit Leser(std::string_view d) : d_(d) {}
  bool hat(size_t n) const { return d_.size() - pos_ >= n; }
  bool skip(uint64_t n) {
    if (n > d_.size() - pos_) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return v;
  }
  int64_t i64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return static_cast<int64_t>(v);
  }
  uint8_t u8() { return static_cast<uint8_t>(d_[pos_++]); }
  std::string_view rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct Kopf {
  uint32_t isut, isstd, leap, time, type, chars;
};

core::Result<Kopf> kopf(Leser& l) {
  if (!l.hat(44)) return core::fail("TZif: zu kurz");
  std::string_view magic = l.rest().substr(0, 4);
  if (magic != "TZif") return core::fail("TZif: keine TZif-Daten");
  char version = l.rest()[4];
  if (version < '2') return core::fail("TZif: Version 1 ohne 64-Bit-Daten");
  l.skip(20);
  Kopf k{l.u32(), l.u32(), l.u32(), l.u32(), l.u32(), l.u32()};
  if (k.type == 0 || k.type > 256 || k.chars == 0 || k.time > 100000 || k.leap > 10000 ||
      (k.isut != 0 && k.isut != k.type) || (k.isstd != 0 && k.isstd != k.type)) {
    return core::fail("TZif: unstimmiger Kopf");
  }
  return k;
}

// ---- the POSIX TZ rule ----------------------------------------------------------------

class TzLeser {
 public:
  explicit TzLeser(std::string_view s) : s_(s) {}
  bool ende() const { return i_ >= s_.size(); }
  char sieh() const { return ende() ? '\0' : s_[i_]; }
  bool nimm(char c) {
    if (sieh() != c) return false;
    ++i_;
    return true;
  }
  bool name() {
    if (nimm('<')) {
      size_t b = i_;
      while (!ende() && s_[i_] != '>') ++i_;
      if (ende() || i_ - b < 3) return false;
      ++i_;
      return true;
    }
    size_t b = i_;
    while (!ende() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z'))) ++i_;
    return i_ - b >= 3;
  }
  bool zahl(int max, int& out) {
    size_t b = i_;
    out = 0;
    while (!ende() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - b < 4) out = out * 10 + (s_[i_++] - '0');
    return i_ > b && out <= max;
  }
  // [+-]hh[:mm[:ss]]
  bool dauer(int max_h, seconds& out) {
    int vz = 1;
    if (nimm('-')) vz = -1;
    else nimm('+');
    int h = 0, m = 0, s = 0;
    if (!zahl(max_h, h)) return false;
    if (nimm(':')) {
      if (!zahl(59, m)) return false;
      if (nimm(':') && !zahl(59, s)) return false;
    }
    out = seconds(vz * (h * 3600 + m * 60 + s));
    return true;
  }
  bool regel(TzifZone::Regel& r) {
    using Art = TzifZone::Regel::Art;
    if (nimm('M')) {
      r.art = Art::monat;
      if (!zahl(12, r.monat) || r.monat < 1 || !nimm('.') || !zahl(5, r.woche) || r.woche < 1 || !nimm('.') ||
          !zahl(6, r.tag)) {
        return false;
      }
    } else if (nimm('J')) {
      r.art = Art::julian1;
      if (!zahl(365, r.tag) || r.tag < 1) return false;
    } else {
      r.art = Art::julian0;
      if (!zahl(365, r.tag)) return false;
    }
    r.zeit = seconds(7200);
    if (nimm('/') && !dauer(167, r.zeit)) return false;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Midnight at the start of the day a rule names in year y.
sys_days regelTag(const TzifZone::Regel& r, int y) {
  using Art = TzifZone::Regel::Art;
  year jahr{y};
  switch (r.art) {
    case Art::julian1: {
      auto t = sys_days(jahr / January / 1) + days(r.tag - 1);
      if (jahr.is_leap() && r.tag >= 60) t += days(1);
      return t;
    }
    case Art::julian0:
      return sys_days(jahr / January / 1) + days(r.tag);
    case Art::monat:
      break;
  }
  auto erster = sys_days(jahr / month(static_cast<unsigned>(r.monat)) / 1);
  unsigned wt = weekday(erster).c_encoding();
  auto tag = erster + days((static_cast<unsigned>(r.tag) + 7 - wt) % 7) + days(7 * (r.woche - 1));
  auto letzter = sys_days(jahr / month(static_cast<unsigned>(r.monat)) / last);
  while (tag > letzter) tag -= days(7);
  return tag;
}

}  // namespace

core::Result<TzifZone::Posix> TzifZone::parsePosix(std::string_view tz) {
  Posix p;
  TzLeser l(tz);
  auto kaputt = [&] { return core::fail("TZif: TZ-Regel " + std::string(tz) + " unlesbar"); };
  seconds off;
  if (!l.name() || !l.dauer(24, off)) return kaputt();
  p.std_offset = -off;
  if (l.ende()) return p;
  if (!l.name()) return kaputt();
  p.hat_dst = true;
  p.dst_offset = p.std_offset + hours(1);
  if (l.sieh() != ',') {
    if (!l.dauer(24, off)) return kaputt();
    p.dst_offset = -off;
  }
  // Without its rule a daylight-saving time has no dates: tzdata always writes one.
  if (!l.nimm(',') || !l.regel(p.beginn) || !l.nimm(',') || !l.regel(p.ende) || !l.ende()) return kaputt();
  return p;
}

core::Result<TzifZone> TzifZone::parse(std::string_view bytes) {
  Leser l(bytes);
  auto k1 = kopf(l);
  if (!k1) return core::fail(k1.error());
  uint64_t v1 = uint64_t{k1->time} * 5 + uint64_t{k1->type} * 6 + k1->chars + uint64_t{k1->leap} * 8 + k1->isstd +
                k1->isut;
  if (!l.skip(v1)) return core::fail("TZif: zu kurz");
  auto k = kopf(l);
  if (!k) return core::fail(k.error());
  uint64_t v2 = uint64_t{k->time} * 9 + uint64_t{k->type} * 6 + k->chars + uint64_t{k->leap} * 12 + k->isstd + k->isut;
  if (!l.hat(v2)) return core::fail("TZif: zu kurz");
  TzifZone z;
  for (uint32_t i = 0; i < k->time; ++i) {
    sys_seconds t{seconds(l.i64())};
    if (!z.wechsel_.empty() && t <= z.wechsel_.back()) return core::fail("TZif: Wechsel nicht aufsteigend");
    z.wechsel_.push_back(t);
  }
  for (uint32_t i = 0; i < k->time; ++i) {
    z.typIndex_.push_back(l.u8());
    if (z.typIndex_.back() >= k->type) return core::fail("TZif: Typ ausserhalb");
  }
  for (uint32_t i = 0; i < k->type; ++i) {
    auto off = static_cast<int32_t>(l.u32());
    bool dst = l.u8() != 0;
    l.u8();
    if (off <= -26 * 3600 || off >= 26 * 3600) return core::fail("TZif: Abstand zu UTC ausserhalb");
    z.typen_.push_back({seconds(off), dst});
  }
  l.skip(uint64_t{k->chars} + uint64_t{k->leap} * 12 + k->isstd + k->isut);
  // The footer: "\n" TZ "\n".
  auto rest = l.rest();
  if (rest.size() >= 2 && rest.front() == '\n') {
    auto nl = rest.find('\n', 1);
    if (nl == std::string_view::npos) return core::fail("TZif: Fusszeile ohne Ende");
    auto tz = rest.substr(1, nl - 1);
    if (!tz.empty()) {
      auto p = parsePosix(tz);
      if (!p) return core::fail(p.error());
      z.posix_ = *p;
      z.hatPosix_ = true;
    }
  }
  return z;
}

TzifZone::Info TzifZone::posixInfo(sys_seconds t) const {
  if (!posix_.hat_dst) return {posix_.std_offset, sys_seconds::min()};
  struct W {
    sys_seconds at;
    bool dst;
  };
  int y = static_cast<int>(year_month_day(floor<days>(t)).year());
  std::array<W, 6> w;
  size_t n = 0;
  for (int j = y - 1; j <= y + 1; ++j) {
    // The start is given in standard time, the end in daylight-saving time.
    w[n++] = {sys_seconds(regelTag(posix_.beginn, j)) + posix_.beginn.zeit - posix_.std_offset, true};
    w[n++] = {sys_seconds(regelTag(posix_.ende, j)) + posix_.ende.zeit - posix_.dst_offset, false};
  }
  // At equal moments (a year-round daylight-saving time) the start comes last and wins.
  std::sort(w.begin(), w.end(), [](const W& a, const W& b) { return a.at < b.at || (a.at == b.at && !a.dst && b.dst); });
  const W* gilt = nullptr;
  for (const auto& e : w) {
    if (e.at <= t) gilt = &e;
  }
  if (gilt == nullptr) return {w.front().dst ? posix_.std_offset : posix_.dst_offset, sys_seconds::min()};
  return {gilt->dst ? posix_.dst_offset : posix_.std_offset, gilt->at};
}

TzifZone::Info TzifZone::info(sys_seconds t) const {
  auto it = std::upper_bound(wechsel_.begin(), wechsel_.end(), t);
  if (it == wechsel_.begin()) return {typen_.front().offset, sys_seconds::min()};
  size_t i = static_cast<size_t>(it - wechsel_.begin()) - 1;
  Info letzte{typen_[typIndex_[i]].offset, wechsel_[i]};
  if (it != wechsel_.end() || !hatPosix_) return letzte;
  auto p = posixInfo(t);
  if (p.begin < letzte.begin) p.begin = letzte.begin;
  return p;
}

local_seconds TzifZone::lokal(sys_seconds t) const { return local_seconds((t + info(t).offset).time_since_epoch()); }

sys_seconds TzifZone::frueheste(local_seconds l) const {
  sys_seconds roh(l.time_since_epoch());
  seconds vor = info(roh - kTag).offset, nach = info(roh + kTag).offset;
  // The larger offset gives the earlier moment.
  for (seconds o : {std::max(vor, nach), std::min(vor, nach)}) {
    sys_seconds t = roh - o;
    if (info(t).offset == o) return t;
  }
  // Skipped by a change: read with the offset before it, the time lies just after the change.
  return info(roh - vor).begin;
}

}  // namespace tlx::modules::system_updates

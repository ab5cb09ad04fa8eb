// The built-in time-zone database (the Windows build's) against the system's through date/tz:
// every zone, every change from 1970 to 2045, both directions.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "core/file.h"
#include "modules/system_updates/tzif.h"
#include "modules/system_updates/zonendaten.h"

namespace tlx::modules::system_updates {
namespace {

using std::chrono::local_seconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

std::string_view bytes(const zonendaten::Eintrag& e) {
  return {reinterpret_cast<const char*>(zonendaten::kDaten) + e.anfang, e.laenge};
}

sys_seconds jahr(int y) { return sys_seconds(std::chrono::sys_days(std::chrono::year{y} / 1 / 1).time_since_epoch()); }

// Offsets at and around every change in [von, bis), and the earliest moments of the local times
// around each change, the skipped and the doubled ones; returns the number of changes seen.
size_t vergleiche(const TzifZone& z, const date::time_zone* dz, sys_seconds von, sys_seconds bis) {
  size_t wechsel = 0;
  int fehler = 0;
  for (auto t = von; t < bis && fehler < 3;) {
    auto di = dz->get_info(t);
    auto b = di.begin < von ? von : di.begin;
    for (sys_seconds p : {b, b + seconds(1), t, di.end - seconds(1)}) {
      if (p >= bis) continue;
      auto want = dz->get_info(p).offset;
      if (z.info(p).offset != want) {
        ADD_FAILURE() << "offset at " << date::format("%FT%TZ", p) << ": " << z.info(p).offset.count() << " want "
                      << want.count();
        ++fehler;
      }
    }
    if (di.begin >= von) {
      ++wechsel;
      auto vorher = dz->get_info(di.begin - seconds(1)).offset;
      auto l0 = date::local_seconds((di.begin + vorher).time_since_epoch());
      for (int k = -4; k <= 8; ++k) {
        auto l = l0 + minutes(15 * k);
        auto want = dz->to_sys(l, date::choose::earliest);
        auto got = z.frueheste(local_seconds(l.time_since_epoch()));
        if (got != want) {
          ADD_FAILURE() << "earliest moment of local " << date::format("%FT%T", l) << ": "
                        << date::format("%FT%TZ", got) << " want " << date::format("%FT%TZ", want);
          ++fehler;
        }
        EXPECT_EQ(z.lokal(want).time_since_epoch(), dz->to_local(want).time_since_epoch());
      }
    }
    if (di.end <= t) break;
    t = di.end;
  }
  return wechsel;
}

const date::time_zone* systemZone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The reader against date/tz on the same files, the system's (their changes listed up to 2037,
// the rule of the footer after that).
TEST(Zonendaten, ReaderAgreesWithDateOnTheSystemsFiles) {
  size_t wechsel = 0;
  for (size_t i = 0; i < zonendaten::kAnzahl; ++i) {
    std::string name = zonendaten::kEintraege[i].name;
    auto dz = systemZone(name);
    auto text = core::read_file("/usr/share/zoneinfo/" + name);
    if (dz == nullptr || !text) continue;
    SCOPED_TRACE(name);
    auto z = TzifZone::parse(*text);
    ASSERT_TRUE(z) << z.error().text();
    wechsel += vergleiche(*z, dz, jahr(1970), jahr(2045));
  }
  EXPECT_GT(wechsel, 10000u);
}

// The built-in copy (slim: the footer's rule from the last change on) against the system's
// database for the years that windows are planned in. Older history may differ: Debian builds
// its files from a variant of the source.
TEST(Zonendaten, BuiltInCopyAgreesWithTheSystemDatabase) {
  ASSERT_GT(zonendaten::kAnzahl, 500u);
  size_t geprueft = 0;
  for (size_t i = 0; i < zonendaten::kAnzahl; ++i) {
    const auto& e = zonendaten::kEintraege[i];
    SCOPED_TRACE(e.name);
    auto z = TzifZone::parse(bytes(e));
    ASSERT_TRUE(z) << z.error().text();
    auto dz = systemZone(e.name);
    if (dz == nullptr) continue;  // "Factory", which Debian does not install
    vergleiche(*z, dz, jahr(2024), jahr(2045));
    ++geprueft;
  }
  EXPECT_GT(geprueft, 500u);
}

TEST(Zonendaten, PosixRules) {
  struct Fall {
    std::string tz;
    bool gut;
    int std_s = 0, dst_s = 0;
  };
  std::vector<Fall> faelle = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200},
      {"<-03>3", true, -3 * 3600, 0},
      {"<+0545>-5:45", true, 5 * 3600 + 45 * 60, 0},
      {"EST5EDT,M3.2.0,M11.1.0", true, -5 * 3600, -4 * 3600},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 3600, 0},  // Ireland: winter is the "daylight" time
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true, 37800, 39600},
      {"EST5EDT,0/0,J365/25", true, -5 * 3600, -4 * 3600},
      {"", false},
      {"CET", false},
      {"CE-1", false},
      {"CET-1CEST", false},
      {"CET-1CEST,M13.5.0,M10.5.0", false},
      {"CET-1CEST,M3.6.0,M10.5.0", false},
      {"CET-1CEST,M3.5.0,M10.5.0/3x", false},
      {"<+03-3", false},
  };
  for (auto& f : faelle) {
    SCOPED_TRACE(f.tz);
    auto p = TzifZone::parsePosix(f.tz);
    ASSERT_EQ(p.has_value(), f.gut);
    if (!f.gut) continue;
    EXPECT_EQ(p->std_offset.count(), f.std_s);
    if (p->hat_dst) {
      EXPECT_EQ(p->dst_offset.count(), f.dst_s);
    }
  }
}

TEST(Zonendaten, BrokenDataIsRefusedWithoutACrash) {
  const zonendaten::Eintrag* berlin = nullptr;
  for (size_t i = 0; i < zonendaten::kAnzahl; ++i) {
    if (std::string_view(zonendaten::kEintraege[i].name) == "Europe/Berlin") berlin = &zonendaten::kEintraege[i];
  }
  ASSERT_NE(berlin, nullptr);
  std::string ganz(bytes(*berlin));
  ASSERT_TRUE(TzifZone::parse(ganz));
  // Cut anywhere inside the data part: refused (a cut in the footer may still read).
  for (size_t n = 0; n + 40 < ganz.size(); ++n) EXPECT_FALSE(TzifZone::parse(ganz.substr(0, n))) << n;
  auto v1 = ganz;
  v1[4] = '\0';
  EXPECT_FALSE(TzifZone::parse(v1));
  auto magic = ganz;
  magic[0] = 'X';
  EXPECT_FALSE(TzifZone::parse(magic));
}

}  // namespace
}  // namespace tlx::modules::system_updates

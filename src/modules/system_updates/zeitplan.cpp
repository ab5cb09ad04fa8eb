// Window settings and their weekly arithmetic, the persisted state and the host's boot time.
#include <charconv>

#include "core/strings.h"
#include "modules/system_updates/system_updates.h"
#include "modules/system_updates/zeitzone.h"

namespace tlx::modules::system_updates {

namespace {

bool zahl(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc{};
}

// Hour and minute of an "HH:MM" text; nullopt when it is not one.
std::optional<std::pair<int, int>> uhrzeit(std::string_view text) {
  auto t = core::trim(text);
  auto teile = core::split(t, ":");
  int h = 0, m = 0;
  if (teile.size() != 2 || !zahl(teile[0], h) || !zahl(teile[1], m)) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  return std::pair{h, m};
}

core::Status pruefeTeile(const std::vector<int>& days, const std::string& time, int duration, const std::string& tz) {
  if (days.empty()) return core::fail("keine Wochentage");
  for (int d : days) {
    if (d < 1 || d > 7) return core::fail("Wochentag " + std::to_string(d) + " ausserhalb 1..7");
  }
  if (!uhrzeit(time)) return core::fail("Uhrzeit " + core::ojson(time).dump() + " nicht HH:MM");
  if (duration < 1 || duration > 1440) {
    return core::fail("Dauer " + std::to_string(duration) + " Minuten ausserhalb 1..1440");
  }
  if (core::trim(tz).empty()) return core::fail("Zeitzone fehlt");
  if (auto z = zoneFinden(tz); !z) {
    return core::fail(core::wrap(z.error(), "Zeitzone " + core::ojson(tz).dump() + " unbekannt"));
  }
  return {};
}

}  // namespace

core::Status Fenster::Pruefen() const { return pruefeTeile(Days, Time, DurationMin, Timezone); }

core::Status GeplanterNeustart::Pruefen() const {
  if (!Enabled) return {};
  return alsFenster().Pruefen();
}

std::optional<core::SysTime> Fenster::Trifft(core::SysTime now) const {
  if (!Pruefen()) return std::nullopt;
  auto zone = zoneFinden(Timezone);
  auto hm = uhrzeit(Time);
  if (!zone || !hm) return std::nullopt;
  using namespace std::chrono;
  auto lokal = (*zone)->lokal(floor<seconds>(now));
  auto heute = floor<days>(lokal);
  for (auto tag : {heute, heute - days(1)}) {
    // A start inside a gap of a clock change falls on the change itself; in an overlap
    // the earlier of the two moments is the start, so an occurrence has one start only.
    auto start = (*zone)->frueheste(tag + hours(hm->first) + minutes(hm->second));
    unsigned wt = weekday(tag).iso_encoding();
    bool tagPasst = false;
    for (int d : Days) tagPasst = tagPasst || static_cast<unsigned>(d) == wt;
    core::SysTime s = time_point_cast<core::SysTime::duration>(start);
    if (tagPasst && s <= now && now < s + minutes(DurationMin)) return s;
  }
  return std::nullopt;
}

void to_json(core::ojson& j, const Fenster& f) {
  j = core::ojson::object();
  j["days"] = f.Days;
  j["time"] = f.Time;
  j["durationMin"] = f.DurationMin;
  j["timezone"] = f.Timezone;
}

void to_json(core::ojson& j, const GeplanterNeustart& g) {
  j = core::ojson::object();
  j["enabled"] = g.Enabled;
  j["days"] = g.Days;
  j["time"] = g.Time;
  j["timezone"] = g.Timezone;
}

void to_json(core::ojson& j, const Konfig& k) {
  j = core::ojson::object();
  if (k.Window) j["window"] = *k.Window;
  j["rebootMode"] = k.RebootMode;
  if (k.RebootWindow) j["rebootWindow"] = *k.RebootWindow;
  if (k.ScheduledReboot) j["scheduledReboot"] = *k.ScheduledReboot;
}

namespace {

core::Status textFeld(const core::json& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return core::fail(std::string("\"") + k + "\": kein Text");
  out = it->get<std::string>();
  return {};
}

core::Status intFeld(const core::json& j, const char* k, int& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return core::fail(std::string("\"") + k + "\": keine ganze Zahl");
  auto v = it->get<int64_t>();
  // Out-of-range values keep a value the check refuses, never a wrapped-around valid one.
  out = v < -1000000 ? -1000000 : (v > 1000000 ? 1000000 : static_cast<int>(v));
  return {};
}

core::Status tageFeld(const core::json& j, std::vector<int>& out) {
  auto it = j.find("days");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return core::fail("\"days\": keine Liste");
  for (const auto& d : *it) {
    if (!d.is_number_integer()) return core::fail("\"days\": keine ganze Zahl");
    auto v = d.get<int64_t>();
    out.push_back(v < -1000000 ? -1000000 : (v > 1000000 ? 1000000 : static_cast<int>(v)));
  }
  return {};
}

core::Result<std::optional<Fenster>> fensterFeld(const core::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::optional<Fenster>{};
  if (!it->is_object()) return core::fail(std::string("\"") + k + "\": kein Objekt");
  Fenster f;
  for (auto st : {tageFeld(*it, f.Days), textFeld(*it, "time", f.Time), intFeld(*it, "durationMin", f.DurationMin),
                  textFeld(*it, "timezone", f.Timezone)}) {
    if (!st) return core::fail(st.error());
  }
  return std::optional<Fenster>(std::move(f));
}

}  // namespace

core::Result<Konfig> konfigAusParams(std::string_view params) {
  Konfig k;
  auto t = core::trim(params);
  if (t.empty() || t == "null") return k;
  auto j = core::parse_json(t);
  core::Status st;
  std::optional<GeplanterNeustart> geplant;
  std::string mode;
  if (!j) {
    st = core::fail(j.error());
  } else if (!j->is_object()) {
    st = core::fail("kein JSON-Objekt");
  } else {
    auto w = fensterFeld(*j, "window");
    auto rw = w ? fensterFeld(*j, "rebootWindow") : w;
    if (!w) st = core::fail(w.error());
    else if (!rw) st = core::fail(rw.error());
    else {
      k.Window = *w;
      k.RebootWindow = *rw;
      st = textFeld(*j, "rebootMode", mode);
    }
    if (st) {
      if (auto it = j->find("scheduledReboot"); it != j->end() && !it->is_null()) {
        if (!it->is_object()) {
          st = core::fail("\"scheduledReboot\": kein Objekt");
        } else {
          GeplanterNeustart g;
          if (auto e = it->find("enabled"); e != it->end() && !e->is_null()) {
            if (e->is_boolean()) g.Enabled = e->get<bool>();
            else st = core::fail("\"enabled\": kein Wahrheitswert");
          }
          for (auto s2 : {tageFeld(*it, g.Days), textFeld(*it, "time", g.Time), textFeld(*it, "timezone", g.Timezone)}) {
            if (st && !s2) st = s2;
          }
          geplant = g;
        }
      }
    }
  }
  if (!st) return core::fail(core::wrap(st.error(), "E-AP-34068: Fenster-Konfiguration unlesbar"));
  if (k.Window) {
    if (auto s = k.Window->Pruefen(); !s) return core::fail(core::wrap(s.error(), "E-AP-34068: Wartungsfenster ungueltig"));
  }
  if (k.RebootWindow) {
    if (auto s = k.RebootWindow->Pruefen(); !s) {
      return core::fail(core::wrap(s.error(), "E-AP-34068: Neustart-Fenster ungueltig"));
    }
  }
  if (mode.empty()) mode = "none";
  if (mode == "window" && !k.RebootWindow) return core::fail("E-AP-34068: Neustart-Modus window ohne Neustart-Fenster");
  if (mode != "none" && mode != "after_updates" && mode != "window") {
    return core::fail("E-AP-34068: Neustart-Modus " + core::ojson(mode).dump() + " unbekannt (none, after_updates, window)");
  }
  k.RebootMode = mode;
  if (geplant) {
    if (auto s = geplant->Pruefen(); !s) return core::fail(core::wrap(s.error(), "E-AP-34072: geplanter Neustart ungueltig"));
    k.ScheduledReboot = geplant;
  }
  return k;
}

// ---- persisted state -------------------------------------------------------------------

namespace {

std::string zeitText(const core::MaybeTime& t) { return t ? core::rfc3339_nano_local(*t) : core::kZeroTimeText; }

core::Status zeitFeld(const core::ojson& j, const char* k, core::MaybeTime& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return core::fail(std::string(k) + ": kein Zeitpunkt");
  auto s = it->get<std::string>();
  if (core::is_zero_time_text(s)) return {};
  auto t = core::parse_rfc3339(s);
  if (!t) return core::fail(std::string(k) + ": kein Zeitpunkt");
  out = *t;
  return {};
}

}  // namespace

std::string zustandText(const Zustand& z) {
  core::ojson j = core::ojson::object();
  j["rebootRequired"] = z.RebootRequired;
  j["runFinishedAt"] = zeitText(z.RunFinishedAt);
  j["rebootRequestedAt"] = zeitText(z.RebootRequestedAt);
  if (!z.RebootReason.empty()) j["rebootReason"] = z.RebootReason;
  j["scheduledRebootLast"] = zeitText(z.ScheduledRebootLast);
  j["scheduledRebootPending"] = zeitText(z.ScheduledRebootPending);
  if (z.PendingResult) j["pendingResult"] = *z.PendingResult;
  return core::dump_indented(j, 2);
}

core::Result<Zustand> zustandAusText(std::string_view text) {
  auto j = core::parse_ojson(text);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail("kein JSON-Objekt");
  Zustand z;
  if (auto it = j->find("rebootRequired"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return core::fail("rebootRequired: kein Wahrheitswert");
    z.RebootRequired = it->get<bool>();
  }
  for (auto [k, p] : {std::pair{"runFinishedAt", &z.RunFinishedAt}, {"rebootRequestedAt", &z.RebootRequestedAt},
                      {"scheduledRebootLast", &z.ScheduledRebootLast},
                      {"scheduledRebootPending", &z.ScheduledRebootPending}}) {
    if (auto st = zeitFeld(*j, k, *p); !st) return core::fail(st.error());
  }
  if (auto it = j->find("rebootReason"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return core::fail("rebootReason: kein Text");
    z.RebootReason = it->get<std::string>();
  }
  if (auto it = j->find("pendingResult"); it != j->end() && !it->is_null()) {
    InstallResult r;
    if (auto st = from_json(*it, r); !st) return core::fail(core::wrap(st.error(), "pendingResult"));
    z.PendingResult = std::move(r);
  }
  return z;
}

void to_json(core::ojson& j, const RebootResult& r) {
  j = core::ojson::object();
  j["ok"] = r.Ok;
  j["requestedAt"] = r.RequestedAt;
  if (!r.BootedAt.empty()) j["bootedAt"] = r.BootedAt;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (!r.Error.empty()) j["error"] = r.Error;
}

core::Result<core::SysTime> bootZeitAusProcStat(std::string_view text) {
  for (const auto& zeile : core::split(text, "\n")) {
    auto t = core::trim(zeile);
    if (t.substr(0, 6) != "btime ") continue;
    auto v = core::trim(t.substr(6));
    int64_t sek = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), sek);
    auto boot = ec == std::errc{} && p == v.data() + v.size() && sek > 0 ? core::from_unix_seconds(sek) : std::nullopt;
    if (!boot) return core::fail("btime unlesbar");
    return *boot;
  }
  return core::fail("keine btime-Zeile in /proc/stat");
}

}  // namespace tlx::modules::system_updates

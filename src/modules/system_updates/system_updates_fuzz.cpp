// What package managers, the Windows scripts, the platform, an old state file and the time-zone
// data hand the module:
// any text must be read without a crash, every run result must count each entry once, and a
// decoded state must encode and settle after one round.
#include "modules/system_updates/system_updates.h"
#include "modules/system_updates/tzif.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

namespace {

using namespace tlx::modules::system_updates;

// The input of the current run: the modules below are made once and print it.
std::string_view aktuell;

// A module whose every program prints the input's lines and ends with the given code.
std::shared_ptr<SystemUpdatesModule> mitAusgabe(const std::string& goos, const std::string& programm, int code) {
  Optionen o;
  o.goos = goos;
  o.zustandPfad = "/dev/null";
  o.vorhanden = [programm](const std::string& n) { return n == programm; };
  o.dateiVorhanden = [](const std::string&) { return false; };
  o.ausf = [code](const tlx::core::Context&, const std::string&, const std::vector<std::string>&,
                  const std::vector<std::string>&, const ZeilenHandler& z) {
    std::string_view text = aktuell;
    if (z) {
      size_t i = 0;
      while (i <= text.size()) {
        size_t e = text.find('\n', i);
        if (e == std::string_view::npos) e = text.size();
        z(text.substr(i, e - i));
        i = e + 1;
      }
    }
    return AusfuehrErgebnis{code, std::string(text.substr(0, 64)), std::nullopt};
  };
  return New(std::move(o));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tlx::testsupport::fuzz_text(data, size);
  auto ctx = tlx::core::Context::background();

  (void)parseUpdateListe(text);
  (void)parseErgebnisListe(text);
  (void)konfigAusParams(text);
  (void)bootZeitAusProcStat(text);
  (void)TzifZone::parsePosix(text);
  if (auto z = TzifZone::parse(text)) {
    for (int64_t s : {int64_t{-4000000000}, int64_t{0}, int64_t{1790000000}, int64_t{4200000000}}) {
      std::chrono::sys_seconds t{std::chrono::seconds(s)};
      auto l = z->lokal(t);
      (void)z->frueheste(l);
    }
  }
  if (auto z = zustandAusText(text)) {
    auto encoded = zustandText(*z);
    auto again = zustandAusText(encoded);
    fuzz_require(again.has_value(), "an encoded state does not decode");
    fuzz_require(zustandText(*again) == encoded, "the state changes on a second round");
  }

  struct Weg {
    const char* goos;
    const char* programm;
    int code;
  };
  static const std::vector<std::shared_ptr<SystemUpdatesModule>> module = [] {
    std::vector<std::shared_ptr<SystemUpdatesModule>> v;
    for (auto w : {Weg{"linux", "apt-get", 0}, Weg{"linux", "dnf", 100}, Weg{"linux", "yum", 1},
                   Weg{"windows", "powershell", 0}, Weg{"windows", "powershell", 1}}) {
      v.push_back(mitAusgabe(w.goos, w.programm, w.code));
    }
    return v;
  }();
  aktuell = text;
  for (const auto& m : module) {
    if (auto u = m->checkOSUpdates(ctx)) {
      fuzz_require(u->Count == static_cast<int>(u->Updates.size()), "count differs from the list");
    }
    auto r = m->installiereUpdates(ctx, [](const std::string&, const std::string&) {});
    fuzz_require(r.Installed + r.Failed == static_cast<int>(r.Updates.size()), "an entry is counted twice or not at all");
    fuzz_require(!r.Outcome.empty(), "a run without outcome");
  }
  return 0;
}

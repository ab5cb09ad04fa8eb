// The system updates module's minute tick with a week of windows configured: a maintenance
// window every day, a reboot window every day and a weekly scheduled reboot, in zones with
// daylight saving time. Each tick goes one minute further through the week, so the figure
// mixes the common case (no window matches) with the ticks that find an occurrence already
// served. The package manager answers "nothing pending" at once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "modules/system_updates/system_updates.h"

using namespace tlx;
using namespace std::chrono_literals;
namespace su = modules::system_updates;

namespace {

void BM_ZeitplanTickWeek(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("tlx-zeitplan-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  core::ManualClock clock{core::SysTime{} + std::chrono::seconds(1765700000)};
  su::Optionen o;
  o.clock = &clock;
  o.goos = "linux";
  o.zustandPfad = (dir / "os-update-state.json").string();
  o.vorhanden = [](const std::string& n) { return n == "apt-get"; };
  o.dateiVorhanden = [](const std::string&) { return false; };
  o.ausf = [](const core::Context&, const std::string&, const std::vector<std::string>&,
              const std::vector<std::string>&, const su::ZeilenHandler&) { return su::AusfuehrErgebnis{0, "", {}}; };
  auto m = su::New(o);
  m->SetSendFunc([](const std::string&, const core::ojson&) {});
  auto k = m->konfigurieren(R"({
    "window": {"days": [1,2,3,4,5,6,7], "time": "02:30", "durationMin": 120, "timezone": "Europe/Berlin"},
    "rebootMode": "window",
    "rebootWindow": {"days": [1,2,3,4,5,6,7], "time": "05:00", "durationMin": 60, "timezone": "Europe/Berlin"},
    "scheduledReboot": {"enabled": true, "days": [7], "time": "23:30", "timezone": "America/New_York"}})");
  if (!k) {
    state.SkipWithError(k.error().text().c_str());
    return;
  }
  auto ctx = core::Context::background();
  auto now = clock.now();
  int minute = 0;
  for (auto _ : state) {
    m->zeitplanTick(ctx, now + std::chrono::minutes(minute));
    minute = (minute + 1) % (7 * 24 * 60);
  }
  state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  m.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZeitplanTickWeek)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

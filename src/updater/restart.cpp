// Restart after an update or on demand, the background checks and the cleanup of backups.
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/file.h"
#include "core/strings.h"
#include "core/sync.h"
#include "logger/logger.h"
#include "platform/instanz.h"
#include "updater/apply.h"
#include "updater/dateien.h"

namespace tlx::updater {

using core::fail;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kCheckerMinimum = std::chrono::minutes(5);
constexpr auto kCheckerErsatz = std::chrono::hours(4);
constexpr auto kDiskProbeZeit = std::chrono::seconds(10);

}  // namespace

bool gueltigerDienstName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

steady::duration checkerIntervall(steady::duration wanted) {
  return wanted < kCheckerMinimum ? steady::duration(kCheckerErsatz) : wanted;
}

Updater::~Updater() {
  std::vector<core::Task> aufgaben;
  {
    std::lock_guard lk(aufgaben_mu_);
    beendet_ = true;
    aufgaben_ctx_.cancel();
    aufgaben = std::move(aufgaben_);
  }
  aufgaben.clear();  // joins
}

void Updater::SetKontext(const core::Context& ctx) {
  std::lock_guard lk(aufgaben_mu_);
  aufgaben_ctx_ = core::with_cancel(ctx);
}

void Updater::aufgabe(std::string name, const core::Context& ctx, std::function<void(const core::Context&)> fn) {
  std::lock_guard lk(aufgaben_mu_);
  if (beendet_) return;
  core::Context eigen = core::with_cancel(ctx);
  core::Context ende = aufgaben_ctx_;
  aufgaben_.emplace_back(std::move(name), [eigen, ende, fn = std::move(fn)] {
    auto reg = ende.on_cancel([eigen] { eigen.cancel(); });
    fn(eigen);
  });
}

core::Result<std::string> Updater::laufendesProgramm() const {
  auto path = executablePath();
  if (!path) return path;
  // An executable replaced on disk while running shows as "<path> (deleted)"; the file that
  // now carries the name is the one to ask and to start.
  constexpr std::string_view kGeloescht = " (deleted)";
  if (path->ends_with(kGeloescht)) {
    std::string name = path->substr(0, path->size() - kGeloescht.size());
    if (istDatei(name)) return name;
  }
  return path;
}

void Updater::neustartPlanen(steady::duration verzug, std::string meldung, std::vector<logger::Attr> attrs) {
  core::Context basis;
  {
    std::lock_guard lk(aufgaben_mu_);
    basis = aufgaben_ctx_;
  }
  aufgabe("updater-neustart", basis, [this, verzug, meldung = std::move(meldung), attrs = std::move(attrs)](
                                         const core::Context& ctx) {
    if (!ctx.wait_for(verzug)) return;  // the agent stops anyway
    if (!meldung.empty()) logger::info(meldung, attrs);
    triggerRestart(installedPath());
  });
}

core::Result<core::json> Updater::Restart(const core::Context&) {
  logger::info("restart requested via command", {{"version", current_version_}});
  neustartPlanen(zeiten.neustartVerzug, "updater: restarting on demand", {});
  return core::json{{"status", "scheduled"}, {"willRestart", true}, {"delaySeconds", 5}};
}

void Updater::triggerRestart(const std::string& path) {
  // The first restart wins; the process ends with it.
  if (neustart_begonnen_.exchange(true)) return;
  logger::info("updater: Neustart wird ausgeloest",
               {{"os", std::string(hostOS())}, {"version", current_version_}, {"pfad", path}});
  if (vor_neustart_) vor_neustart_();
  triggerRestartPlatform(path);
}

void Updater::triggerRestartPlatform(const std::string& given) {
  std::string path = given;
  if (path.empty()) {
    if (auto p = laufendesProgramm()) {
      path = *p;
    } else {
      logger::error("updater: eigener Binary-Pfad nicht ermittelbar", {{"error", p.error()}});
    }
  }
  auto selbst = [&] {
    if (auto st = respawnDetached(path); !st) {
      logger::error("updater: Selbst-Neustart fehlgeschlagen — Agent bleibt nach dem Beenden aus", {{"error", st.error()}});
    }
  };
  if (auto dienst = installedServiceName(path)) {
    logger::info("updater: Dienst wird nach dem Prozess-Ende neu gestartet", {{"dienst", *dienst}});
    if (auto st = startServiceRestartHelper(*dienst); !st) {
      logger::error("updater: Neustart-Helfer konnte nicht gestartet werden — versuche Selbst-Neustart",
                    {{"error", st.error()}});
      selbst();
    }
  } else {
    logger::warn("updater: kein installierter Dienst gefunden — Prozess startet sich selbst neu");
    selbst();
  }
  // At once, without the pending clean-up steps: the successor takes over.
  if (beenden) {
    beenden(0);
  } else {
    std::_Exit(0);
  }
}

std::optional<std::string> Updater::installedServiceName(const std::string& path) {
  // A console run restarts itself, even where the service is installed besides.
  if (!als_dienst_) return std::nullopt;
  std::vector<std::string> kandidaten{kDienstName};
  if (!path.empty()) {
    std::string name = baseName(path);
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    if (!name.empty() && name != kDienstName) kandidaten.push_back(name);
  }
  for (const auto& k : kandidaten) {
    if (gueltigerDienstName(k) && dienstInstalliert(k)) return k;
  }
  return std::nullopt;
}

core::Status Updater::respawnDetached(const std::string& path) {
  if (path.empty()) return fail("kein Binary-Pfad bekannt");
  core::ProcessSpec spec;
  spec.argv = {path};
  auto args = eigeneArgumente ? eigeneArgumente() : prozessArgumente();
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = core::dir_name(path);
  // This process holds the directory's lock until it has exited: the successor waits for it.
  spec.env_add[platform::kNachfolgerVariable] = "1";
  auto pid = abkoppeln(spec);
  if (!pid) return fail(pid.error());
  logger::info("updater: Nachfolge-Prozess gestartet", {{"pid", static_cast<int64_t>(*pid)}, {"pfad", path}});
  return {};
}

void Updater::StartBackgroundChecker(const core::Context& ctx, steady::duration interval) {
  interval = checkerIntervall(interval);
  aufgabe("updater-check", ctx, [this, interval](const core::Context& c) {
    if (!c.wait_for(zeiten.ersterCheck)) return;
    tryCheck(c);
    core::Ticker ticker(interval);
    while (ticker.wait(c)) tryCheck(c);
  });
}

void Updater::tryCheck(const core::Context& ctx) {
  logger::info("updater: checking for new version", {{"current", current_version_}});
  auto applied = CheckAndApply(ctx);
  if (!applied) {
    logger::warn("updater: check failed", {{"error", applied.error()}});
    return;
  }
  if (*applied) {
    logger::info("updater: update applied — restarting process");
    triggerRestart(installedPath());
    return;
  }
  logger::info("updater: no update needed", {{"current", current_version_}});
}

void Updater::StartDiskVersionWatcher(const core::Context& ctx) {
  aufgabe("updater-disk", ctx, [this](const core::Context& c) {
    if (!c.wait_for(zeiten.watcherStart)) return;
    checkDiskVersion(c);
    core::Ticker ticker(zeiten.watcherTakt);
    while (ticker.wait(c)) checkDiskVersion(c);
  });
}

void Updater::checkDiskVersion(const core::Context& ctx) {
  auto path = laufendesProgramm();
  if (!path) return;
  core::ProcessSpec spec;
  spec.argv = {*path, "--version"};
  spec.timeout = kDiskProbeZeit;
  spec.max_output = 64 << 10;
  auto r = core::run_process(ctx, spec);
  if (!r || r->exit_code != 0) {
    core::Error e = r ? core::Error("exit status " + std::to_string(r->exit_code)) : r.error();
    logger::debug("disk-version-watcher: --version subprocess failed", {{"error", e}});
    return;
  }
  std::vector<std::string> woerter;
  std::string wort;
  for (char c : std::string(core::trim(r->out)) + " ") {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!wort.empty()) woerter.push_back(std::move(wort));
      wort.clear();
    } else {
      wort += c;
    }
  }
  if (woerter.size() < 2 || woerter[1] == current_version_) return;
  logger::warn("disk-version-watcher: Disk-Version weicht von Memory-Version ab — self-restart",
               {{"memory", current_version_},
                {"disk", woerter[1]},
                {"reason", "manual update vor 1.0.0.45 hat triggerRestart vergessen, oder externe Binary-Replace"}});
  neustartPlanen(zeiten.watcherNeustartVerzug, "", {});
}

bool Updater::TrayNachladen(const core::Context& ctx) {
  if (!tray_) return false;
  auto exe = laufendesProgramm();
  if (!exe) {
    logger::warn("updater: Tray-Nachladen — eigener Pfad nicht ermittelbar", {{"error", exe.error()}});
    return false;
  }
  std::string folder = core::dir_name(*exe);
  std::string ziel = core::join_path(folder, tray_->DateiName());
  if (istDatei(ziel)) return true;
  auto latest = fetchLatest(ctx);
  if (!latest) {
    logger::warn("updater: Tray-Nachladen — Manifest nicht abrufbar, Symbol bleibt beim Konsolenprogramm",
                 {{"error", latest.error()}});
    return false;
  }
  if (latest->TrayURL.empty()) {
    logger::warn("updater: Tray-Nachladen — der Server liefert keine Tray-Datei fuer diese Plattform",
                 {{"platform", latest->Platform}});
    return false;
  }
  auto digests = quelle().freigabeFuer(ctx, "", "", latest->TraySHA256, true);
  if (!digests) {
    logger::warn("updater: Tray-Nachladen — signierte Freigabe fehlt oder passt nicht", {{"error", digests.error()}});
    return false;
  }
  auto geladen = trayHerunterladen(ctx, folder, latest->TrayURL, digests->tray);
  if (!geladen) {
    logger::warn("updater: Tray-Nachladen fehlgeschlagen", {{"error", geladen.error()}});
    return false;
  }
  if (geladen->temp.empty()) return false;
  if (auto st = core::rename_file(geladen->temp, ziel); !st) {
    (void)core::remove_file(geladen->temp);
    logger::warn("updater: Tray-Nachladen — Datei konnte nicht abgelegt werden", {{"pfad", ziel}, {"error", st.error()}});
    return false;
  }
  logger::info("updater: Tray-Datei nachgeladen", {{"pfad", ziel}, {"version", latest->Version}});
  return true;
}

void sicherungenEntfernen(const std::string& path, const Ausfuehrer& ausfuehren) {
  std::string ordner = core::dir_name(path);
  std::string muster = baseName(path) + ".old";
  for (const auto& name : ordnerInhalt(ordner)) {
    if (name.starts_with(muster)) (void)tryStubbornRemove(core::join_path(ordner, name), ausfuehren);
  }
}

void abgebrocheneDateienEntfernen(const std::string& folder, long long before) {
  for (const auto& name : ordnerInhalt(folder)) {
    for (std::string_view prefix : {kDownloadPrefix, kTrayDownloadPrefix, kProbePrefix}) {
      if (!name.starts_with(prefix)) continue;
      std::string_view stamp = std::string_view(name).substr(prefix.size());
      if (stamp.ends_with(".exe")) stamp.remove_suffix(4);
      long long ns = 0;
      auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ns);
      if (ec == std::errc() && end == stamp.data() + stamp.size() && ns < before) {
        std::string t = core::join_path(folder, name);
        if (auto st = core::remove_file(t); !st) {
          logger::warn("cleanup: Datei eines abgebrochenen Updates nicht entfernt", {{"path", t}, {"err", st.error()}});
        }
      }
      break;
    }
  }
}

void Updater::CleanupOldBinary() {
  auto exe = laufendesProgramm();
  if (!exe) return;
  sicherungenEntfernen(*exe, ausfuehren);
}

void Updater::CleanupAlteDateien() {
  CleanupOldBinary();
  auto exe = laufendesProgramm();
  if (!exe) return;
  abgebrocheneDateienEntfernen(core::dir_name(*exe), erstellt_ns_);
  if (!tray_) return;
  sicherungenEntfernen(core::join_path(core::dir_name(*exe), tray_->DateiName()), ausfuehren);
}

}  // namespace tlx::updater

// The module: lifecycle, commands, runs, the schedule, reboots and the state file.
#include "modules/system_updates/system_updates.h"

#include <cstdio>

#include "core/file.h"
#include "core/strings.h"
#include "logger/logger.h"

namespace tlx::modules::system_updates {

using namespace std::chrono_literals;

SystemUpdatesModule::SystemUpdatesModule(Optionen o) : o_(std::move(o)) {
  status_ = {"stopped", "not started", jetzt(), core::json::object()};
}

SystemUpdatesModule::~SystemUpdatesModule() {
  std::vector<core::Task> tasks;
  {
    std::lock_guard lk(mu_);
    if (bgCtx_) bgCtx_->cancel();
    tasks = std::move(tasks_);
  }
  {
    std::lock_guard lk(installMu_);
    if (installCtx_) installCtx_->cancel();
  }
  tasks.clear();
  laeufe_.wait_for(std::chrono::hours(1));
}

std::shared_ptr<SystemUpdatesModule> New(Optionen o) { return std::make_shared<SystemUpdatesModule>(std::move(o)); }

core::Status SystemUpdatesModule::Configure(const core::Context&, const module::ConfigTable&) { return {}; }

module::HealthResult SystemUpdatesModule::HealthCheck(const core::Context&) {
  return {Status().State == "running", Status().Message};
}

core::Status SystemUpdatesModule::Install(const core::Context&, const module::ConfigTable&) {
  std::lock_guard lk(mu_);
  status_ = {"stopped", "installed", jetzt(), core::json::object()};
  return {};
}

module::ModuleStatus SystemUpdatesModule::Status() const {
  std::lock_guard lk(mu_);
  auto s = status_;
  s.Metrics = core::json::object();
  return s;
}

void SystemUpdatesModule::SetSendFunc(SendFunc f) {
  std::lock_guard lk(mu_);
  sendFunc_ = std::move(f);
}

void SystemUpdatesModule::senden(const std::string& type, const core::ojson& payload) {
  SendFunc f;
  {
    std::lock_guard lk(mu_);
    f = sendFunc_;
  }
  if (!f) {
    logger::warn("system-updates: keine Sendefunktion verdrahtet, Nachricht verworfen", {{"type", type}});
    return;
  }
  f(type, payload);
}

core::Status SystemUpdatesModule::Start(const core::Context& ctx) {
  core::Context bg;
  std::vector<core::Task> alt;
  {
    std::lock_guard lk(mu_);
    // A second start replaces the first one's tasks instead of doubling them.
    if (bgCtx_) bgCtx_->cancel();
    alt = std::move(tasks_);
    tasks_.clear();
  }
  alt.clear();
  {
    std::lock_guard lk(mu_);
    bg = core::with_cancel(ctx);
    bgCtx_ = bg;
    status_ = {"running", "ready", jetzt(), core::json::object()};
  }
  zustandLaden();
  {
    std::lock_guard lk(installMu_);
    if (!letztesErgebnis_ && zustand_.PendingResult) {
      letztesErgebnis_ = zustand_.PendingResult;
      logger::info("system-updates: Lauf-Ergebnis aus dem Zustand geladen, wird mit der ersten Sendung nachgeliefert",
                   {{"outcome", letztesErgebnis_->Outcome}, {"finishedAt", letztesErgebnis_->FinishedAt}});
    }
  }
  if (auto nr = neustartErgebnisPruefen()) {
    logger::info("system-updates: Neustart-Ergebnis liegt vor, wird mit der ersten Sendung gemeldet",
                 {{"ok", nr->Ok}, {"error", nr->Error}});
    std::lock_guard lk(installMu_);
    offenesNeustartErgebnis_ = nr;
  }
  std::lock_guard lk(mu_);
  tasks_.emplace_back("sysupd-check", [this, bg] {
    if (!o_.warten(bg, 5min)) return;
    while (true) {
      doCheckAndSend(bg);
      if (!o_.warten(bg, 60min)) return;
    }
  });
  tasks_.emplace_back("sysupd-plan", [this, bg] {
    while (o_.warten(bg, 60s)) zeitplanTick(bg, jetzt());
  });
  return {};
}

core::Status SystemUpdatesModule::Stop(const core::Context&) {
  std::vector<core::Task> tasks;
  {
    std::lock_guard lk(mu_);
    if (bgCtx_) bgCtx_->cancel();
    bgCtx_.reset();
    tasks = std::move(tasks_);
    tasks_.clear();
    status_ = {"stopped", "stopped", jetzt(), core::json::object()};
  }
  {
    std::lock_guard lk(installMu_);
    if (installCtx_) installCtx_->cancel();
  }
  tasks.clear();  // joins: every wait in them ends with the cancelled context
  return {};
}

core::Status SystemUpdatesModule::Uninstall(const core::Context& ctx, bool) { return Stop(ctx); }

void SystemUpdatesModule::Wiederverbunden() {
  if (auto r = offenesErgebnis()) senden("os_updates_result", *r);
}

// ---- commands --------------------------------------------------------------------------

core::Result<core::ojson> SystemUpdatesModule::HandleCommand(const core::Context& ctx, const module::Command& cmd) {
  const auto& n = cmd.Name;
  if (n == "check_os_updates") {
    auto r = checkOSUpdates(ctx);
    if (!r) return core::fail(r.error());
    return core::ojson(*r);
  }
  if (n == "configure_window") {
    auto k = konfigurieren(cmd.Params);
    if (!k) return core::fail(k.error());
    return core::ojson(*k);
  }
  if (n == "os_update_status") return installStatus();
  if (n == "trigger_os_update") {
    auto s = startInstall("manuell");
    if (!s) return core::fail(s.error());
    return core::ojson{{"status", s->Status}, {"startedAt", s->StartedAt}, {"message", s->Message}};
  }
  if (n == "reboot_host") {
    std::string grund = "manuell";
    auto t = core::trim(cmd.Params);
    if (!t.empty()) {
      auto j = core::parse_json(t);
      core::Status st;
      if (!j) st = core::fail(j.error());
      else if (!j->is_null() && !j->is_object()) st = core::fail("kein JSON-Objekt");
      else if (j->is_object() && j->contains("reason") && !(*j)["reason"].is_string() && !(*j)["reason"].is_null()) {
        st = core::fail("\"reason\": kein Text");
      }
      if (!st) return core::fail(core::wrap(st.error(), "E-AP-34066: Parameter unlesbar"));
      if (j->is_object() && j->contains("reason") && (*j)["reason"].is_string()) {
        auto r = (*j)["reason"].get<std::string>();
        if (!r.empty()) grund = "manuell: " + r;
      }
    }
    if (auto st = neustart(ctx, grund, false); !st) return core::fail(st.error());
    return core::ojson{{"status", "neustart_angefordert"},
                       {"message", "Neustart in 20 Sekunden; Ergebnis folgt nach dem Wiederverbinden"}};
  }
  return core::fail("unknown system-updates command: " + n);
}

core::Result<Konfig> SystemUpdatesModule::konfigurieren(std::string_view params) {
  auto k = konfigAusParams(params);
  if (!k) return k;
  {
    std::lock_guard lk(installMu_);
    konfig_ = *k;
  }
  logger::info("system-updates: Fenster-Konfiguration uebernommen",
               {{"window", k->Window.has_value()},
                {"rebootMode", k->RebootMode},
                {"rebootWindow", k->RebootWindow.has_value()},
                {"scheduledReboot", k->ScheduledReboot && k->ScheduledReboot->Enabled}});
  return k;
}

core::ojson SystemUpdatesModule::installStatus() const {
  std::lock_guard lk(installMu_);
  core::ojson j = core::ojson::object();
  j["running"] = installLaeuft_;
  if (installLaeuft_) {
    j["runningFor"] = dauerText(std::chrono::round<std::chrono::seconds>(jetzt() - installSeit_));
  }
  if (letztesErgebnis_) j["lastResult"] = *letztesErgebnis_;
  j["rebootRequired"] = zustand_.RebootRequired;
  if (konfig_) j["konfig"] = *konfig_;
  return j;
}

// ---- runs ------------------------------------------------------------------------------

core::Result<InstallStart> SystemUpdatesModule::startInstall(const std::string& grund) {
  if (o_.goos != "windows" && o_.goos != "linux") {
    return core::fail("E-AP-34064: Betriebssystem nicht unterstuetzt: " + o_.goos);
  }
  core::Context eltern;
  {
    std::lock_guard lk(mu_);
    if (bgCtx_) eltern = *bgCtx_;
  }
  core::Context run;
  InstallStart s;
  {
    std::lock_guard lk(installMu_);
    if (installLaeuft_) {
      return core::fail("E-AP-34061: Installationslauf laeuft bereits seit " + core::rfc3339_utc(installSeit_));
    }
    run = core::with_timeout(eltern, 3h);
    installLaeuft_ = true;
    installSeit_ = jetzt();
    installCtx_ = run;
    laufAutomatisch_ = grund == "wartungsfenster";
    s.StartedAt = core::rfc3339_utc(installSeit_);
  }
  logger::info("system-updates: Installationslauf gestartet", {{"grund", grund}});
  if (!laeufe_.spawn("sysupd-lauf", [this, run] { installLauf(run); })) {
    InstallResult r;
    r.OS = o_.goos;
    r.Error = "E-AP-34062: interner Fehler im Installationslauf: kein Thread";
    ausgangAbleiten(r);
    abschliessen(std::move(r));
  }
  return s;
}

void SystemUpdatesModule::installLauf(core::Context ctx) {
  InstallResult r;
  try {
    r = installiereUpdates(ctx, [this](const std::string& phase, const std::string& msg) {
      senden("os_update_progress", core::ojson{{"phase", phase}, {"message", msg}});
    });
  } catch (const std::exception& e) {
    logger::error("system-updates: Panik im Installationslauf abgefangen", {{"panic", std::string(e.what())}});
    r = InstallResult{};
    r.OS = o_.goos;
    r.Outcome = "failed";
    r.Error = std::string("E-AP-34062: interner Fehler im Installationslauf: ") + e.what();
  }
  abschliessen(r);
  if (!ctx.done()) doCheckAndSend(ctx);
  neustartNachUpdates(ctx, r);
  ctx.cancel();
}

void SystemUpdatesModule::abschliessen(InstallResult r) {
  {
    std::lock_guard lk(installMu_);
    auto now = jetzt();
    r.StartedAt = core::rfc3339_utc(installSeit_);
    r.FinishedAt = core::rfc3339_utc(now);
    letztesErgebnis_ = r;
    installLaeuft_ = false;
    installCtx_.reset();
    if (!(r.Outcome == "failed" && r.Installed == 0)) {
      zustand_.RebootRequired = r.RebootRequired;
      zustand_.RunFinishedAt = now;
    }
    zustand_.PendingResult = r;
    zustandSpeichern();
  }
  laufEnde_.notify_all();
  if (!r.Error.empty()) {
    logger::error("system-updates: Installationslauf fehlgeschlagen", {{"error", r.Error}, {"outcome", r.Outcome}});
  } else {
    logger::info("system-updates: Installationslauf beendet", {{"outcome", r.Outcome},
                                                               {"installed", int64_t{r.Installed}},
                                                               {"failed", int64_t{r.Failed}},
                                                               {"rebootRequired", r.RebootRequired}});
  }
  senden("os_updates_result", r);
}

bool SystemUpdatesModule::warteAufLaufende(std::chrono::steady_clock::duration d) {
  {
    std::unique_lock lk(installMu_);
    if (!laufEnde_.wait_for(lk, d, [&] { return !installLaeuft_; })) return false;
  }
  return laeufe_.wait_for(d);
}

void SystemUpdatesModule::doCheckAndSend(const core::Context& ctx) {
  std::optional<RebootResult> nr;
  {
    std::lock_guard lk(installMu_);
    nr = std::move(offenesNeustartErgebnis_);
    offenesNeustartErgebnis_.reset();
  }
  if (nr) senden("os_update_reboot_result", *nr);
  if (auto r = offenesErgebnis()) senden("os_updates_result", *r);
  auto u = checkOSUpdates(ctx);
  if (!u) {
    logger::error("system-updates: Pruefung fehlgeschlagen", {{"error", u.error()}});
    UpdatesResult f;
    f.OS = o_.goos;
    f.CheckedAt = core::rfc3339_utc(jetzt());
    f.Error = u.error().text();
    senden("os_updates_report", f);
    return;
  }
  senden("os_updates_report", *u);
}

// ---- schedule and reboots --------------------------------------------------------------

void SystemUpdatesModule::zeitplanTick(const core::Context& ctx, core::SysTime now) {
  std::optional<Konfig> k;
  bool laeuft = false;
  {
    std::lock_guard lk(installMu_);
    k = konfig_;
    laeuft = installLaeuft_;
  }
  if (!k) return;
  std::optional<core::SysTime> s = k->Window ? k->Window->Trifft(now) : std::nullopt;
  if (s && !laeuft && letzterAutoLauf_ != s) {
    letzterAutoLauf_ = *s;
    {
      std::lock_guard lk(installMu_);
      autoFensterEnde_ = *s + std::chrono::minutes(k->Window->DurationMin);
    }
    auto u = checkOSUpdates(ctx);
    if (!u) {
      logger::error("system-updates: Pruefung im Wartungsfenster fehlgeschlagen", {{"error", u.error()}});
      UpdatesResult f;
      f.OS = o_.goos;
      f.CheckedAt = core::rfc3339_utc(now);
      f.Error = u.error().text();
      senden("os_updates_report", f);
      return;
    }
    senden("os_updates_report", *u);
    if (u->Count == 0) {
      logger::info("system-updates: Wartungsfenster, keine Updates ausstehend");
      return;
    }
    if (auto st = startInstall("wartungsfenster"); !st) {
      logger::error("system-updates: Lauf im Wartungsfenster nicht gestartet", {{"error", st.error()}});
    }
    return;
  }
  if (k->ScheduledReboot && k->ScheduledReboot->Enabled) geplanterNeustartTick(ctx, now, *k->ScheduledReboot, laeuft);
  if (k->RebootMode == "window" && k->RebootWindow && !laeuft) {
    auto r = k->RebootWindow->Trifft(now);
    if (r && letzterAutoNeustart_ != r) {
      bool faellig = false;
      {
        std::lock_guard lk(installMu_);
        faellig = zustand_.RebootRequired && !zustand_.RebootRequestedAt;
      }
      if (faellig) {
        letzterAutoNeustart_ = *r;
        if (auto st = neustart(ctx, "neustartfenster", false); !st) {
          logger::error("system-updates: Neustart im Fenster fehlgeschlagen", {{"error", st.error()}});
        }
      }
    }
  }
}

void SystemUpdatesModule::geplanterNeustartTick(const core::Context& ctx, core::SysTime now,
                                                const GeplanterNeustart& g, bool laeuft) {
  auto f = g.alsFenster();
  core::MaybeTime p, l;
  bool keinerOffen = false;
  {
    std::lock_guard lk(installMu_);
    p = zustand_.ScheduledRebootPending;
    l = zustand_.ScheduledRebootLast;
    keinerOffen = !zustand_.RebootRequestedAt;
  }
  auto s = f.Trifft(now);
  if (s) {
    if (s == l || !keinerOffen) return;
    if (laeuft) {
      if (p) return;
      {
        std::lock_guard lk(installMu_);
        zustand_.ScheduledRebootPending = *s;
        zustandSpeichern();
      }
      senden("os_update_progress", core::ojson{{"phase", "scheduled_reboot"},
                                               {"message", "Geplanter Neustart wartet auf das Ende des Update-Laufs (Frist 60 Min)"}});
      return;
    }
    {
      std::lock_guard lk(installMu_);
      zustand_.ScheduledRebootLast = *s;
      zustand_.ScheduledRebootPending.reset();
      zustandSpeichern();
    }
    if (auto st = neustart(ctx, "geplant", true); !st) {
      logger::error("system-updates: geplanter Neustart fehlgeschlagen", {{"error", st.error()}});
      RebootResult rr;
      rr.Reason = "geplant";
      rr.RequestedAt = core::rfc3339_utc(*s);
      rr.Error = "E-AP-34070: " + st.error().text();
      senden("os_update_reboot_result", rr);
    }
    return;
  }
  if (p) {
    {
      std::lock_guard lk(installMu_);
      zustand_.ScheduledRebootPending.reset();
      zustand_.ScheduledRebootLast = p;
      zustandSpeichern();
    }
    logger::warn("system-updates: geplanter Neustart ausgelassen, Update-Lauf dauerte laenger als die Frist",
                 {{"vorkommen", core::rfc3339_utc(*p)}});
    RebootResult rr;
    rr.Reason = "geplant";
    rr.RequestedAt = core::rfc3339_utc(*p);
    rr.Error = "E-AP-34071: geplanter Neustart ausgelassen -- Update-Lauf dauerte laenger als 60 Minuten";
    senden("os_update_reboot_result", rr);
  }
}

void SystemUpdatesModule::neustartNachUpdates(const core::Context& ctx, const InstallResult& r) {
  std::optional<Konfig> k;
  core::SysTime ende;
  bool automatisch = false;
  {
    std::lock_guard lk(installMu_);
    k = konfig_;
    ende = autoFensterEnde_;
    automatisch = laufAutomatisch_;
    laufAutomatisch_ = false;
  }
  if (!automatisch || !k || k->RebootMode != "after_updates" || !r.RebootRequired) return;
  auto now = jetzt();
  RebootResult rr;
  rr.Reason = "nach_updates";
  rr.RequestedAt = core::rfc3339_utc(now);
  if (now > ende + 60min) {
    logger::warn("system-updates: Neustart nach Updates ausgelassen, Lauf endete zu lange nach dem Fenster",
                 {{"fensterEnde", core::rfc3339_utc(ende)}});
    rr.Error = "E-AP-34071: Neustart nach Updates ausgelassen -- Lauf endete mehr als 60 Minuten nach dem Wartungsfenster";
    senden("os_update_reboot_result", rr);
    return;
  }
  // A run that was cancelled (the module stopping, the agent ending) or ran out of time never
  // reboots the host: the reboot stays owed and a reboot window or the platform can serve it.
  if (ctx.done()) {
    logger::info("system-updates: Neustart nach Updates entfaellt, Lauf wurde abgebrochen",
                 {{"grund", std::string("nach_updates")}});
    return;
  }
  if (auto st = neustart(ctx, "nach_updates", false); !st) {
    logger::error("system-updates: Neustart nach Updates fehlgeschlagen", {{"error", st.error()}});
    rr.Error = st.error().text();
    senden("os_update_reboot_result", rr);
  }
}

core::Status SystemUpdatesModule::neustart(const core::Context& ctx, const std::string& grund, bool geplant) {
  auto zuruecknehmen = [&] {
    std::lock_guard lk(installMu_);
    zustand_.RebootRequestedAt.reset();
    zustand_.RebootReason.clear();
    zustandSpeichern();
  };
  {
    std::lock_guard lk(installMu_);
    if (installLaeuft_) return core::fail("E-AP-34066: Neustart abgelehnt, Installationslauf laeuft");
    if (!geplant && !zustand_.RebootRequired) {
      return core::fail("E-AP-34067: Neustart abgelehnt, kein Neustart-Kennzeichen aus einem eigenen Update-Lauf");
    }
    if (zustand_.RebootRequestedAt) {
      return core::fail("E-AP-34066: Neustart bereits angefordert um " + core::rfc3339_utc(*zustand_.RebootRequestedAt));
    }
    zustand_.RebootRequestedAt = jetzt();
    zustand_.RebootReason = grund;
    zustandSpeichern();
  }
  logger::warn("system-updates: Neustart des Rechners wird ausgefuehrt", {{"grund", grund}});
  senden("os_update_progress",
         core::ojson{{"phase", geplant ? "scheduled_reboot" : "reboot"}, {"message", "Neustart des Rechners (" + grund + ")"}});
  std::string kommentar = "telvarinox-agent: Neustart nach OS-Updates (" + grund + ")";
  std::vector<std::string> args;
  if (o_.goos == "windows") {
    args = {"/r", "/t", "20", "/c", kommentar};
  } else if (o_.goos == "linux") {
    args = {"-r", "+1", kommentar};
  } else {
    zuruecknehmen();
    return core::fail("E-AP-34064: Neustart auf " + o_.goos + " nicht unterstuetzt");
  }
  auto res = o_.ausf(ctx, o_.shutdown, args, {}, {});
  if (res.Err) {
    zuruecknehmen();
    return core::fail(core::wrap(*res.Err, "E-AP-34066: Neustart-Befehl konnte nicht gestartet werden"));
  }
  if (res.Code != 0) {
    zuruecknehmen();
    return core::fail("E-AP-34066: Neustart-Befehl endete mit Exit-Code " + std::to_string(res.Code) + ": " +
                      std::string(core::trim(res.Stderr)));
  }
  return {};
}

std::optional<RebootResult> SystemUpdatesModule::neustartErgebnisPruefen() {
  std::lock_guard lk(installMu_);
  if (!zustand_.RebootRequestedAt) return std::nullopt;
  RebootResult r;
  r.RequestedAt = core::rfc3339_utc(*zustand_.RebootRequestedAt);
  r.Reason = zustand_.RebootReason;
  auto boot = o_.bootZeit();
  if (!boot) {
    r.Error = "E-AP-34066: Startzeit des Rechners nicht ermittelbar: " + boot.error().text();
  } else if (*boot > *zustand_.RebootRequestedAt) {
    r.Ok = true;
    r.BootedAt = core::rfc3339_utc(*boot);
    zustand_.RebootRequired = false;
  } else {
    r.Error = "E-AP-34066: Rechner wurde nicht neu gestartet (Startzeit " + core::rfc3339_utc(*boot) +
              " liegt vor der Anforderung)";
  }
  zustand_.RebootRequestedAt.reset();
  zustand_.RebootReason.clear();
  zustandSpeichern();
  return r;
}

std::optional<InstallResult> SystemUpdatesModule::offenesErgebnis() {
  std::lock_guard lk(installMu_);
  if (!zustand_.PendingResult) return std::nullopt;
  auto fertig = core::parse_rfc3339(zustand_.PendingResult->FinishedAt);
  if (fertig && jetzt() - *fertig <= 24h) return zustand_.PendingResult;
  zustand_.PendingResult.reset();
  zustandSpeichern();
  return std::nullopt;
}

Zustand SystemUpdatesModule::zustand() const {
  std::lock_guard lk(installMu_);
  return zustand_;
}

void SystemUpdatesModule::zustandLaden() {
  auto text = core::read_file(o_.zustandPfad);
  std::lock_guard lk(installMu_);
  if (!text) return;
  auto z = zustandAusText(*text);
  if (z) {
    zustand_ = std::move(*z);
    return;
  }
  // Kept for a look by hand; the module goes on with a clean state.
  auto beiseite = o_.zustandPfad + ".unlesbar";
  if (std::rename(o_.zustandPfad.c_str(), beiseite.c_str()) != 0) std::remove(o_.zustandPfad.c_str());
  logger::warn("system-updates: Zustandsdatei unlesbar, beiseitegelegt",
               {{"pfad", o_.zustandPfad}, {"beiseite", beiseite}, {"error", z.error()}});
  zustand_ = Zustand{};
}

void SystemUpdatesModule::zustandSpeichern() {
  if (auto st = core::write_file_atomic(o_.zustandPfad, zustandText(zustand_), 0600); !st) {
    logger::error("system-updates: Zustand nicht gespeichert", {{"pfad", o_.zustandPfad}, {"error", st.error()}});
  }
}

}  // namespace tlx::modules::system_updates

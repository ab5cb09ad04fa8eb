#include "modules/docker/docker.h"

#include "core/strings.h"
#include "core/timefmt.h"
#include "logger/logger.h"
#include "platform/engine_endpoint.h"

namespace tlx::modules::docker {

using core::json;
using core::ojson;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopWarten = 15s;

// Typed reads of a JSON object from the platform; a wrong type is an error, absent or null keeps
// the default.
core::Status feld(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return core::fail(std::string(key) + ": keine Zeichenkette");
  out = it->get<std::string>();
  return {};
}
core::Status feld(const json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer() || it->get<int64_t>() < INT32_MIN || it->get<int64_t>() > INT32_MAX) {
    return core::fail(std::string(key) + ": keine ganze Zahl");
  }
  out = it->get<int>();
  return {};
}
core::Status feld(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return core::fail(std::string(key) + ": kein Wahrheitswert");
  out = it->get<bool>();
  return {};
}

// The command's params as an object; empty text is an empty object.
core::Result<json> paramsObjekt(const std::string& raw) {
  if (core::trim(raw).empty()) return json::object();
  auto j = core::parse_json(raw);
  if (!j) return core::fail(j.error());
  if (j->is_null()) return json::object();
  if (!j->is_object()) return core::fail("Parameter sind kein Objekt");
  return std::move(*j);
}

template <class... F>
core::Status alle(F&&... st) {
  core::Status out;
  ((out = out ? std::forward<F>(st) : out), ...);
  return out;
}

}  // namespace

void to_json(ojson& j, const Konfig& k) {
  j = ojson::object();
  if (!k.socketPath.empty()) j["socketPath"] = k.socketPath;
  if (k.intervalSeconds != 0) j["intervalSeconds"] = k.intervalSeconds;
  j["actionsEnabled"] = k.actionsEnabled;
  j["execEnabled"] = k.execEnabled;
  j["deleteEnabled"] = k.deleteEnabled;
}

void to_json(ojson& j, const AktionErgebnis& a) {
  j = ojson{{"containerId", a.containerId},
            {"name", a.name},
            {"action", a.action},
            {"engineStatus", a.engineStatus}};
  if (!a.note.empty()) j["note"] = a.note;
  j["durationMs"] = a.durationMs;
}

core::Result<AktionErgebnis> containerAktion(const core::Context& ctx, const Engine& engine, const std::string& id,
                                             const std::string& action, int timeoutSec) {
  if (!gueltigeContainerId(id)) return core::fail("E-AP-34080: containerId fehlt oder ungueltig");
  std::string path;
  std::chrono::milliseconds deadline{};
  if (action == "start") {
    path = "/containers/" + id + "/start";
    deadline = 5s;
  } else if (action == "stop" || action == "restart") {
    int t = timeoutSec <= 0 ? 10 : std::min(timeoutSec, 120);
    path = "/containers/" + id + "/" + action + "?t=" + std::to_string(t);
    deadline = std::chrono::seconds(t + 10);
  } else {
    return core::fail("E-AP-34080: Aktion " + core::dump(json(action)) + " unbekannt (start|stop|restart)");
  }
  auto begin = std::chrono::steady_clock::now();
  auto [status, st] = engine.post(ctx, deadline, path);
  auto dauer = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  if (!st) {
    if (auto* ef = core::as<EngineFehler>(st.error())) {
      return core::fail("E-AP-34080: Engine antwortet " + std::to_string(ef->Status) + " auf " + action + ": " +
                        ef->Meldung);
    }
    return core::fail(core::wrap(st.error(), "E-AP-34080: " + action + " nicht ausgefuehrt"));
  }
  AktionErgebnis a{id, "", action, status, "", dauer.count()};
  if (status == 304) a.note = "Container war bereits in diesem Zustand";
  return a;
}

DockerModule::DockerModule(Optionen opts)
    : clock_(*opts.clock),
      erzeuger_(std::move(opts.erzeuger)),
      pfade_(opts.pfade.empty() ? platform::EngineEndpoints() : std::move(opts.pfade)),
      zeiten_(opts.zeiten) {
  setStatus("stopped", "not started");
}

DockerModule::~DockerModule() {
  std::optional<core::Context> bg;
  {
    std::lock_guard lk(mu_);
    bg = bgCtx_;
  }
  if (bg) bg->cancel();
  beendeAlleStroeme();
  loop_.join();
  (void)aufgaben_.wait_for(std::chrono::minutes(2));
}

std::shared_ptr<DockerModule> New(Optionen opts) { return std::make_shared<DockerModule>(std::move(opts)); }

void DockerModule::setStatus(const char* state, const char* message) {
  std::lock_guard lk(mu_);
  status_.State = state;
  status_.Message = message;
  status_.Since = clock_.now();
}

core::Status DockerModule::Install(const core::Context& ctx, const module::ConfigTable& config) {
  setStatus("stopped", "installed");
  return Configure(ctx, config);
}

core::Status DockerModule::Configure(const core::Context&, const module::ConfigTable& config) {
  if (!config.is_object() || config.empty()) return {};
  Konfig neu;
  auto st = alle(feld(config, "socketPath", neu.socketPath), feld(config, "intervalSeconds", neu.intervalSeconds),
                 feld(config, "actionsEnabled", neu.actionsEnabled), feld(config, "execEnabled", neu.execEnabled),
                 feld(config, "deleteEnabled", neu.deleteEnabled));
  if (!st) return core::fail(core::wrap(st.error(), "E-AP-34073: Konfiguration unlesbar"));
  bool pfad_neu = false;
  {
    std::lock_guard lk(mu_);
    std::string vorher = konfig_.socketPath;
    if (config.contains("socketPath")) konfig_.socketPath = neu.socketPath;
    if (config.contains("intervalSeconds")) konfig_.intervalSeconds = neu.intervalSeconds;
    if (config.contains("actionsEnabled")) konfig_.actionsEnabled = neu.actionsEnabled;
    if (config.contains("execEnabled")) konfig_.execEnabled = neu.execEnabled;
    if (config.contains("deleteEnabled")) konfig_.deleteEnabled = neu.deleteEnabled;
    konfig_.intervalSeconds = std::max(konfig_.intervalSeconds, 10);
    pfad_neu = konfig_.socketPath != vorher;
  }
  if (pfad_neu) {
    std::lock_guard lk(zMu_);
    engine_.reset();
    naechsteErkennung_.reset();
    nichtverfuegbarGemeldet_ = false;
  }
  return {};
}

Konfig DockerModule::konfig() const {
  std::lock_guard lk(mu_);
  return konfig_;
}

core::Status DockerModule::Start(const core::Context& ctx) {
  std::optional<core::Context> alt;
  {
    std::lock_guard lk(mu_);
    alt = bgCtx_;
  }
  if (alt) {  // a second start replaces the running loop
    alt->cancel();
    loop_.join();
  }
  auto bg = core::with_cancel(ctx);
  {
    std::lock_guard lk(mu_);
    bgCtx_ = bg;
    status_ = {"running", "ready", clock_.now(), json::object()};
  }
  loop_ = core::Task("docker-loop", [this, bg] { lauf(bg); });
  return {};
}

core::Status DockerModule::Stop(const core::Context&) {
  std::optional<core::Context> bg;
  {
    std::lock_guard lk(mu_);
    bg = bgCtx_;
  }
  if (bg) bg->cancel();
  setStatus("stopped", "stopped");
  beendeAlleStroeme();
  loop_.join();
  // The sessions' end messages go out before the link closes.
  (void)aufgaben_.wait_for(kStopWarten);
  dropEngine();
  return {};
}

core::Status DockerModule::Uninstall(const core::Context& ctx, bool) { return Stop(ctx); }

module::HealthResult DockerModule::HealthCheck(const core::Context&) {
  std::lock_guard lk(zMu_);
  if (engine_) return {true, ""};
  return {false, letzterGrund_.empty() ? "keine Engine" : letzterGrund_};
}

module::ModuleStatus DockerModule::Status() const {
  module::ModuleStatus s;
  {
    std::lock_guard lk(mu_);
    s = status_;
  }
  json m = json::object();
  std::lock_guard zl(zMu_);
  m["available"] = engine_ != nullptr;
  m["logStreams"] = AnzahlLogStroeme();  // sMu_ inside zMu_, the one order allowed
  if (letztesInventar_) {
    m["containersTotal"] = letztesInventar_->host.containersTotal;
    m["containersRunning"] = letztesInventar_->host.containersRunning;
  }
  if (!letzterGrund_.empty()) m["reason"] = letzterGrund_;
  s.Metrics = std::move(m);
  return s;
}

void DockerModule::SetSendFunc(SendFunc f) {
  std::lock_guard lk(mu_);
  sendFunc_ = std::move(f);
}

void DockerModule::SetStromVerbinder(StromVerbinder f) {
  std::lock_guard lk(mu_);
  stromVerbinder_ = std::move(f);
}

void DockerModule::senden(const std::string& type, const ojson& payload) {
  SendFunc f;
  {
    std::lock_guard lk(mu_);
    f = sendFunc_;
  }
  if (!f) {
    logger::warn("docker: keine Sendefunktion verdrahtet, Nachricht verworfen", {{"type", type}});
    return;
  }
  f(type, payload);
}

core::Context DockerModule::bgKontext() const {
  std::lock_guard lk(mu_);
  return bgCtx_ ? *bgCtx_ : core::Context::background();
}

void DockerModule::dropEngine() {
  std::lock_guard lk(zMu_);
  if (engine_) const_cast<Engine&>(*engine_).Schliessen();
  engine_.reset();
}

void DockerModule::lauf(const core::Context& ctx) {
  if (!ctx.wait_for(zeiten_.ersterTakt)) return;
  Takt(ctx);
  ObjekteTakt(ctx);
  auto intervall = [&] { return std::chrono::seconds(konfig().intervalSeconds); };
  auto jetzt = [] { return std::chrono::steady_clock::now(); };
  auto naechstesInventar = jetzt() + intervall();
  auto naechsteAenderung = jetzt() + zeiten_.aenderung;
  auto naechsteObjekte = jetzt() + zeiten_.objekte;
  while (ctx.wait_until(std::min({naechstesInventar, naechsteAenderung, naechsteObjekte}))) {
    auto t = jetzt();
    if (t >= naechsteObjekte) {
      ObjekteTakt(ctx);
      naechsteObjekte = jetzt() + zeiten_.objekte;
    }
    if (t >= naechsteAenderung) {
      if (aenderungErkannt(ctx)) Takt(ctx);
      naechsteAenderung = jetzt() + zeiten_.aenderung;
    }
    if (t >= naechstesInventar) {
      Takt(ctx);
      naechstesInventar = jetzt() + intervall();  // a changed interval counts from here
    }
  }
}

std::shared_ptr<const Engine> DockerModule::engineHolen(const core::Context& ctx, core::SysTime now) {
  {
    std::lock_guard lk(zMu_);
    if (engine_) return engine_;
    if (naechsteErkennung_ && now < *naechsteErkennung_) return nullptr;
  }
  std::vector<std::string> kandidaten;
  {
    std::lock_guard lk(mu_);
    if (!konfig_.socketPath.empty()) kandidaten.push_back(konfig_.socketPath);
  }
  kandidaten.insert(kandidaten.end(), pfade_.begin(), pfade_.end());
  std::optional<std::tuple<std::string, std::string, std::string>> erster;  // reason, detail, path
  for (const auto& pfad : kandidaten) {
    auto r = erzeuger_(pfad);
    if (auto* grund = std::get_if<std::string>(&r)) {
      if (!erster) erster.emplace(*grund, "kein Socket unter " + pfad, pfad);
      continue;
    }
    auto engine = std::get<std::shared_ptr<Engine>>(r);
    auto v = engine->Version(ctx);
    if (v) {
      {
        std::lock_guard lk(zMu_);
        engine_ = engine;
        nichtverfuegbarGemeldet_ = false;
        letzterGrund_.clear();
        naechsteErkennung_.reset();
      }
      logger::info("docker: Engine gefunden", {{"pfad", pfad}});
      return engine;
    }
    engine->Schliessen();
    // A search cut short by our own stop says nothing about the engine.
    if (ctx.done()) return nullptr;
    if (!erster) erster.emplace(grundAusFehler(v.error()), v.error().text(), pfad);
  }
  if (erster) {
    nichtverfuegbar(std::get<0>(*erster), std::get<1>(*erster), std::get<2>(*erster), now);
  } else {
    nichtverfuegbar(kSocketFehlt, "keine Kandidaten", "", now);
  }
  return nullptr;
}

void DockerModule::nichtverfuegbar(const std::string& grund, const std::string& detail, const std::string& pfad,
                                   core::SysTime now) {
  bool schon = false;
  {
    std::lock_guard lk(zMu_);
    naechsteErkennung_ =
        now + std::chrono::duration_cast<core::SysTime::duration>(zeiten_.erkennungsPause);
    letzterGrund_ = grund;
    schon = nichtverfuegbarGemeldet_;
    nichtverfuegbarGemeldet_ = true;
  }
  if (schon) return;
  logger::info("docker: keine Engine erreichbar -- wird einmal gemeldet",
               {{"grund", grund}, {"detail", detail}, {"pfad", pfad}});
  senden("docker_unavailable",
         ojson{{"reason", grund}, {"detail", detail}, {"socketPath", pfad}, {"reportedAt", core::rfc3339_utc(now)}});
}

void DockerModule::engineVerloren(const core::Error& err, const std::string& pfad, core::SysTime now) {
  dropEngine();
  logger::warn("docker: E-AP-34073 Engine nicht mehr erreichbar", {{"pfad", pfad}, {"error", err}});
  nichtverfuegbar(grundAusFehler(err), err.text(), pfad, now);
}

std::optional<Inventar> DockerModule::Takt(const core::Context& ctx) {
  {
    std::lock_guard lk(zMu_);
    if (taktLaeuft_) return letztesInventar_;
    taktLaeuft_ = true;
  }
  struct Ende {
    DockerModule* m;
    ~Ende() {
      std::lock_guard lk(m->zMu_);
      m->taktLaeuft_ = false;
    }
  } ende{this};
  auto now = clock_.now();
  auto engine = engineHolen(ctx, now);
  if (!engine) return std::nullopt;
  auto inv = leseInventar(ctx, *engine, now);
  if (!inv) {
    // Cut short by our own stop: the engine is not lost.
    if (ctx.done()) return std::nullopt;
    engineVerloren(inv.error(), engine->Pfad(), now);
    return std::nullopt;
  }
  if (!inv->warning.empty()) logger::warn("docker: E-AP-34073 " + inv->warning, {{"pfad", engine->Pfad()}});
  {
    std::lock_guard lk(zMu_);
    letztesInventar_ = *inv;
  }
  senden("docker_inventory", ojson(*inv));
  auto stats = leseStats(ctx, *engine, &*inv, clock_.now());
  if (!stats.containers.empty()) senden("docker_stats", ojson(stats));
  return std::move(*inv);
}

std::optional<ObjekteMeldung> DockerModule::ObjekteTakt(const core::Context& ctx) {
  std::shared_ptr<const Engine> engine;
  {
    std::lock_guard lk(zMu_);
    engine = engine_;
  }
  if (!engine) return std::nullopt;
  auto o = leseObjekte(ctx, *engine, clock_.now());
  if (!o.warning.empty()) logger::warn("docker: E-AP-34073 Objekt-Meldung unvollstaendig", {{"warnung", o.warning}});
  {
    std::lock_guard lk(zMu_);
    letzteObjekte_ = o;
  }
  senden("docker_objects", ojson(o));
  return o;
}

bool DockerModule::aenderungErkannt(const core::Context& ctx) {
  std::shared_ptr<const Engine> engine;
  std::map<std::string, std::string> bekannt;  // id -> state
  size_t anzahl = 0;
  {
    std::lock_guard lk(zMu_);
    if (!engine_ || !letztesInventar_ || taktLaeuft_) return false;
    engine = engine_;
    anzahl = letztesInventar_->containers.size();
    for (const auto& c : letztesInventar_->containers) bekannt[c.containerId] = c.state;
  }
  auto liste = engine->Containers(ctx);
  if (!liste) return true;
  if (liste->size() != anzahl) return true;
  for (const auto& c : *liste) {
    auto it = bekannt.find(c.Id);
    if (it == bekannt.end() || it->second != c.State) return true;
  }
  return false;
}

void DockerModule::Wiederverbunden() {
  std::optional<Inventar> inv;
  std::optional<ObjekteMeldung> obj;
  std::string grund;
  bool gemeldet = false;
  {
    std::lock_guard lk(zMu_);
    inv = letztesInventar_;
    obj = letzteObjekte_;
    grund = letzterGrund_;
    gemeldet = nichtverfuegbarGemeldet_;
  }
  if (inv) {
    senden("docker_inventory", ojson(*inv));
    if (obj) senden("docker_objects", ojson(*obj));
  } else if (gemeldet && !grund.empty()) {
    senden("docker_unavailable", ojson{{"reason", grund},
                                       {"detail", ""},
                                       {"socketPath", ""},
                                       {"reportedAt", core::rfc3339_utc(clock_.now())}});
  }
}

core::Result<std::shared_ptr<const Engine>> DockerModule::engineOderFehler() const {
  std::lock_guard lk(zMu_);
  if (engine_) return engine_;
  return core::fail("E-AP-34073: keine Docker/Podman Engine erreichbar (" + letzterGrund_ + ")");
}

std::pair<bool, std::string> DockerModule::ttyVon(const core::Context& ctx, const Engine& engine,
                                                   const std::string& ref) {
  {
    std::lock_guard lk(zMu_);
    if (letztesInventar_) {
      for (const auto& c : letztesInventar_->containers)
        if (c.containerId == ref || c.name == ref) return {c.tty, c.name};
    }
  }
  if (!gueltigeContainerId(ref)) return {false, ""};
  auto d = engine.Inspect(ctx, ref);
  if (!d) return {false, ""};
  return {d->Tty, d->Name.starts_with('/') ? d->Name.substr(1) : d->Name};
}

ojson DockerModule::stand() const {
  Konfig k = konfig();
  std::lock_guard lk(zMu_);
  ojson j = ojson::object();
  j["available"] = engine_ != nullptr;
  if (!letzterGrund_.empty()) j["reason"] = letzterGrund_;
  if (engine_) j["socketPath"] = engine_->Pfad();
  if (letztesInventar_ && !letztesInventar_->host.runtime.empty()) j["runtime"] = letztesInventar_->host.runtime;
  if (letztesInventar_ && !letztesInventar_->host.engineVersion.empty()) {
    j["engineVersion"] = letztesInventar_->host.engineVersion;
  }
  j["containersTotal"] = letztesInventar_ ? letztesInventar_->host.containersTotal : 0;
  if (letztesInventar_ && !letztesInventar_->reportedAt.empty()) j["lastReportAt"] = letztesInventar_->reportedAt;
  j["konfig"] = k;
  return j;
}

core::Result<ojson> DockerModule::HandleCommand(const core::Context& ctx, const module::Command& cmd) {
  if (cmd.Name == "docker_status") return stand();
  if (cmd.Name == "docker_inventory_now") {
    {
      std::lock_guard lk(zMu_);
      naechsteErkennung_.reset();
    }
    auto inv = Takt(ctx);
    if (!inv) {
      std::lock_guard lk(zMu_);
      return core::fail("E-AP-34073: keine Docker/Podman Engine erreichbar (" + letzterGrund_ + ")");
    }
    return ojson(*inv);
  }
  if (cmd.Name == "docker_df_now") {
    if (auto e = engineOderFehler(); !e) return core::fail(e.error());
    auto o = ObjekteTakt(ctx);
    if (!o) return core::fail("E-AP-34073: keine Docker/Podman Engine erreichbar");
    return ojson(*o);
  }
  if (cmd.Name == "docker_action") return aktion(ctx, cmd.Params);
  if (cmd.Name == "docker_logs") return logs(ctx, cmd.Params);
  return core::fail("unknown docker command: " + cmd.Name);
}

core::Result<ojson> DockerModule::aktion(const core::Context& ctx, const std::string& params) {
  std::string id, action;
  int timeoutSec = 0;
  auto p = paramsObjekt(params);
  core::Status st = p ? alle(feld(*p, "containerId", id), feld(*p, "action", action), feld(*p, "timeoutSec", timeoutSec))
                      : core::Status(core::fail(p.error()));
  if (!st) return core::fail(core::wrap(st.error(), "E-AP-34080: Nutzlast unlesbar"));
  if (!konfig().actionsEnabled) {
    return core::fail("E-AP-34079: nicht_freigegeben -- Aktionen sind fuer diesen Agent nicht freigegeben");
  }
  auto engine = engineOderFehler();
  if (!engine) return core::fail(engine.error());
  auto a = containerAktion(ctx, **engine, id, action, timeoutSec);
  if (!a) return core::fail(a.error());
  a->name = ttyVon(ctx, **engine, id).second;
  // The new state reaches the platform without waiting for the next tick.
  auto bg = bgKontext();
  (void)aufgaben_.spawn("docker-takt", [this, bg] { Takt(bg); });
  return ojson(*a);
}

core::Result<ojson> DockerModule::logs(const core::Context& ctx, const std::string& params) {
  std::string id, sessionId;
  int tail = 0;
  bool follow = false;
  auto p = paramsObjekt(params);
  core::Status st = p ? alle(feld(*p, "containerId", id), feld(*p, "tail", tail), feld(*p, "follow", follow),
                             feld(*p, "sessionId", sessionId))
                      : core::Status(core::fail(p.error()));
  if (!st) return core::fail(core::wrap(st.error(), "E-AP-34081: Nutzlast unlesbar"));
  if (id.empty()) return core::fail("E-AP-34081: containerId fehlt");
  if (!konfig().actionsEnabled) {
    return core::fail("E-AP-34079: nicht_freigegeben -- Logs sind fuer diesen Agent nicht freigegeben");
  }
  auto engine = engineOderFehler();
  if (!engine) return core::fail(engine.error());
  auto [tty, name] = ttyVon(ctx, **engine, id);
  if (follow) {
    auto s = starteLogStrom(*engine, id, tail, sessionId, tty);
    if (!s) return core::fail(s.error());
    return ojson(*s);
  }
  auto b = leseLogsBlock(ctx, **engine, id, tail, tty);
  if (!b) return core::fail(b.error());
  b->name = name;
  return ojson(*b);
}

core::Result<StromStart> DockerModule::starteLogStrom(const std::shared_ptr<const Engine>& engine,
                                                      const std::string& containerId, int tail,
                                                      const std::string& sessionId, bool tty) {
  if (!gueltigeContainerId(containerId)) return core::fail(kIdUngueltigLogs);
  if (sessionId.empty() || sessionId.size() > 64) return core::fail("E-AP-34081: sessionId fehlt");
  StromVerbinder verbinder;
  core::Context modul = core::Context::background();
  {
    std::lock_guard lk(mu_);
    verbinder = stromVerbinder_;
    if (bgCtx_) modul = *bgCtx_;
  }
  if (!verbinder) return core::fail("E-AP-34081: kein Strom-Verbinder verdrahtet");
  core::Context sitzung;
  {
    std::lock_guard lk(sMu_);
    if (sitzungen_.contains(sessionId)) return core::fail("E-AP-34081: Sitzung " + sessionId + " laeuft bereits");
    if (sitzungen_.size() >= kMaxSitzungen) {
      return core::fail("E-AP-34081: zu viele Live-Sitzungen auf diesem Agent (" + std::to_string(kMaxSitzungen) +
                        ")");
    }
    sitzung = core::with_timeout(modul, kSitzungsFrist);
    sitzungen_.emplace(sessionId, sitzung);
  }
  bool gestartet = aufgaben_.spawn("docker-logs", [this, engine, verbinder, sitzung, sessionId, containerId, tail, tty] {
    std::string grund = folgeLogs(sitzung, *engine, verbinder, sessionId, containerId, klammereTail(tail), tty);
    logger::info("docker: Live-Log-Sitzung beendet",
                 {{"session", sessionId}, {"container", containerId}, {"grund", grund}});
    sitzung.cancel();
    std::lock_guard lk(sMu_);
    sitzungen_.erase(sessionId);
  });
  if (!gestartet) {
    sitzung.cancel();
    std::lock_guard lk(sMu_);
    sitzungen_.erase(sessionId);
    return core::fail("E-AP-34081: Sitzung " + sessionId + " nicht gestartet");
  }
  return StromStart{sessionId, containerId};
}

void DockerModule::beendeAlleStroeme() {
  std::lock_guard lk(sMu_);
  for (auto& [id, ctx] : sitzungen_) ctx.cancel();
}

size_t DockerModule::AnzahlLogStroeme() const {
  std::lock_guard lk(sMu_);
  return sitzungen_.size();
}

}  // namespace tlx::modules::docker

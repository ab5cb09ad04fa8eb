#include "agent/program.h"

#include <cstdlib>
#include <thread>

#include "core/clock.h"
#include "core/file.h"
#include "core/memory.h"
#include "logger/logger.h"
#include "agent/modul_satz.h"
#include "agent/zustand.h"
#include "platform/instanz.h"
#include "machineid/machineid.h"
#include "platform/sysinfo.h"
#include "secrets/secrets.h"
#include "version/version.h"

namespace tlx::agent {

namespace {

// The router's view of the self-updater: a refused or failed update answers with its error.
class UpdaterAdapter : public connection::Updater {
 public:
  explicit UpdaterAdapter(std::shared_ptr<updater::Updater> u) : u_(std::move(u)) {}
  core::Result<core::ojson> Update(const core::Context& ctx, std::string_view payload) override {
    auto out = u_->Update(ctx, payload);
    if (!out) return core::fail(out.error());
    if (out->error) return core::fail(*out->error);
    return core::ojson(out->result);
  }
  core::Result<core::ojson> Restart(const core::Context& ctx) override {
    auto r = u_->Restart(ctx);
    if (!r) return core::fail(r.error());
    // Written in the order the platform reads them.
    return core::ojson{{"status", (*r)["status"]}, {"willRestart", (*r)["willRestart"]},
                       {"delaySeconds", (*r)["delaySeconds"]}};
  }

 private:
  std::shared_ptr<updater::Updater> u_;
};

// The client as the heartbeat sees it, telling of each heartbeat that went out.
class HeartbeatMelder : public connection::HeartbeatSender {
 public:
  HeartbeatMelder(std::shared_ptr<connection::Client> c, std::function<void()> gesendet)
      : c_(std::move(c)), gesendet_(std::move(gesendet)) {}
  void ForceReconnect(const std::string& reason) override { c_->ForceReconnect(reason); }
  bool IsConnected() const override { return c_->IsConnected(); }
  core::Status Send(const connection::Message& msg) override {
    auto st = c_->Send(msg);
    if (st && msg.Type == "heartbeat") gesendet_();
    return st;
  }

 private:
  std::shared_ptr<connection::Client> c_;
  std::function<void()> gesendet_;
};

// Between two events the file is still rewritten now and then, for module states that change
// while no heartbeat goes out.
constexpr auto kZustandTakt = std::chrono::seconds(60);

}  // namespace

AgentProgram::AgentProgram(config::Config cfg, std::string agent_dir, std::shared_ptr<beendeschutz::Schutz> schutz)
    : cfg_(std::move(cfg)),
      agent_dir_(std::move(agent_dir)),
      schutz_(std::move(schutz)),
      gestartet_(core::system_clock().now()),
      verbindung_seit_(gestartet_) {}

AgentProgram::~AgentProgram() { (void)Stop(); }

core::Status AgentProgram::Start() {
  run_task_ = core::Task("agent-run", [this] { run(); });
  return {};
}

void AgentProgram::VorBeenden(const std::string& grund) {
  std::lock_guard lk(beenden_grund_m_);
  beenden_grund_ = grund;
}

void AgentProgram::VorNeustart() {
  schutz_->FreigabeIntern(beendeschutz::kFreigabeNeustart);
  // Under systemd the window must have reached the service manager (its runtime drop-in) before
  // the restart helper stops the unit, or RefuseManualStop refuses the stop.
  uint64_t stand = schutz_->Stand();
  auto bis = std::chrono::steady_clock::now() + beendeschutz::kUebernahmeFrist;
  while (!schutz_->IstUebernommen(stand) && std::chrono::steady_clock::now() < bis) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!schutz_->IstUebernommen(stand)) {
    logger::warn("beendeschutz: Dienst-Manager hat die Neustart-Freigabe nicht bestaetigt -- Neustart wird dennoch versucht");
  }
  laufmarke_sauber_schreiben(kGrundNeustart);
}

core::Status AgentProgram::HashUebernehmen(const std::string& hash) {
  std::lock_guard lk(hash_m_);
  if (auto st = schutz_->HashSetzen(hash); !st) return st;
  if (auto st = secrets::SetExitPasswordHash(core::join_path(agent_dir_, "credentials.dat"), hash); !st) {
    return core::fail(core::wrap(st.error(), "hash konnte nicht gespeichert werden"));
  }
  logger::info(
      "beendeschutz: neuer Passwort-Hash uebernommen -- der Agent laesst sich ab jetzt nur mit Passwort beenden");
  return {};
}

void AgentProgram::laufmarke_sauber_schreiben(const std::string& grund) {
  std::string pfad = laufmarke_pfad();
  if (pfad.empty()) return;
  if (auto st = beendeschutz::LaufSauberBeenden(pfad, core::system_clock().now(), grund); !st) {
    logger::warn("beendeschutz: laufmarke nicht geschrieben", {{"grund", grund}, {"error", st.error()}});
  }
}

core::Status AgentProgram::tray_info_schreiben(int port, const std::string& token) {
  return secrets::SaveTrayInfo(core::join_path(agent_dir_, "tray-info.json"),
                               {cfg_.Server.AgentID, cfg_.Server.URL, port, {}, token});
}

void AgentProgram::run() {
  // The self-updater, with the tray launcher as its tray companion (file name, restart of trays).
  auto upd = std::make_shared<updater::Updater>(cfg_.Server.URL, version::Version, version::BuildDate);
  upd->SetKontext(ctx_);
  upd->SetAlsDienst(als_dienst_);
  std::shared_ptr<platform::TrayStarter> starter;
  if (tray_optionen_) starter = NeuerTrayStarter(*tray_optionen_);
  if (starter) upd->SetTrayBegleiter(starter);
  {
    std::lock_guard lk(parts_m_);
    if (stopping_) return;
    updater_ = upd;
  }

  // Release endpoint: the tray and --stop reach the service through it.
  schritt("loopback");
  auto loop = beendeschutz::Loopback::Starten(*schutz_);
  if (!loop) {
    logger::error("beendeschutz: loopback nicht gestartet -- Tray und --stop koennen den Dienst nicht erreichen",
                  {{"error", loop.error()}});
  }
  int port = loop ? (*loop)->Port() : 0;
  std::string token = loop ? (*loop)->Token() : "";
  schritt("loopback gestartet");
  {
    std::lock_guard lk(parts_m_);
    if (stopping_) {
      if (loop) (*loop)->Schliessen();
      return;
    }
    if (loop) loop_ = std::move(*loop);
  }

  // Run marker: a previous run that did not end cleanly is reported once connected.
  schritt("laufmarke");
  // A run killed in the middle of a write leaves its temporary file; the state files themselves
  // are whole. Nothing of this run writes into the folder yet.
  if (size_t n = core::remove_atomic_temporaries(agent_dir_); n > 0) {
    logger::info("Temporaere Dateien eines abgebrochenen Laufs entfernt", {{"anzahl", static_cast<int64_t>(n)}});
  }
  std::string pfad = core::join_path(agent_dir_, "laufmarke.json");
  auto vorher = beendeschutz::LaufBeginnen(pfad, core::system_clock().now());
  {
    std::lock_guard lk(parts_m_);
    laufmarke_pfad_ = pfad;
    // Stop may have passed its marker step already: this run is ending cleanly all the same.
    if (stopping_) return;
    if (!vorher) {
      logger::warn("beendeschutz: laufmarke nicht schreibbar", {{"error", vorher.error()}});
    } else if (*vorher) {
      unsauber_ = **vorher;
    } else {
      vorher_sauber_ = true;
    }
  }

  upd->SetVorNeustart([this] { VorNeustart(); });

  if (!schutz_->HatPasswort()) {
    logger::warn(
        "beendeschutz: noch kein Passwort-Hash -- der Schutz greift, sobald die Plattform ihn beim Verbinden schickt "
        "(set_exit_password)");
  }
  schritt("tray-info");
  {
    // Under the lock that Stop takes before it withdraws the port: once Stop has begun, nothing
    // is published, and what was published before is withdrawn by Stop. Without an endpoint a
    // port left by a crashed run is withdrawn, so that nobody else can take it over.
    std::lock_guard lk(parts_m_);
    if (stopping_) return;
    if (auto st = tray_info_schreiben(loop_ ? port : 0, loop_ ? token : ""); !st && loop_) {
      logger::warn("beendeschutz: tray-info.json (Freigabe-Port) nicht geschrieben", {{"error", st.error()}});
    }
  }

  if (starter) {
    std::lock_guard lk(parts_m_);
    if (stopping_) return;
    // Fetching a missing tray file asks the platform: the link must not wait for it.
    tray_spawner_.emplace("tray-spawner", [starter, upd, ctx = ctx_] {
      (void)upd->TrayNachladen(ctx);
      starter->Spawner(ctx);
    });
  }

  auto info = platform::CollectInfo();
  std::string ips;
  for (const auto& ip : info.IPs) ips += (ips.empty() ? "" : " ") + ip;
  logger::info("system info", {{"hostname", info.Hostname},
                               {"os", info.OS},
                               {"arch", info.Arch},
                               {"cpus", info.CPUs},
                               {"ram", info.RAM},
                               {"ips", "[" + ips + "]"}});

  auto registry = std::make_shared<module::Registry>();
  registry->SetActivationPolicy(cfg_.Modules.Enabled, cfg_.Modules.StrictActivation);
  auto satz = SystemModule(agent_dir_);
  satz->Registrieren(*registry);
  schritt("registry");
  {
    std::lock_guard lk(parts_m_);
    if (stopping_) return;
    registry_ = registry;
    module_ = satz;
  }
  module::StartEnabledModules(ctx_, *registry, cfg_.Modules.Enabled);
  // Monitoring, system updates and Docker run whatever the configuration says.
  for (const char* name : {"monitoring", "system-updates", "docker"}) {
    auto m = registry->Get(name);
    if (!m) continue;
    auto status = m->Status();
    if (status.State == "running") continue;
    // A module this system cannot run says so on each command; its start is no error.
    if (status.State == "disabled") {
      logger::debug("core module not started", {{"module", name}, {"reason", status.Message}});
      continue;
    }
    if (auto st = m->Start(ctx_); !st) {
      logger::error("core module: failed to auto-start", {{"module", name}, {"error", st.error()}});
    } else {
      logger::info("core module auto-started", {{"module", name}});
    }
  }

  std::string machine_id;
  if (auto id = machineid::Get()) {
    machine_id = *id;
  } else {
    logger::warn(
        "auth: Hardware-Kennung konnte nicht ermittelt werden \xE2\x80\x94 Verbindung wird ohne X-Agent-Machine-Id "
        "aufgebaut",
        {{"error", id.error()}});
  }
  auto authn = std::make_shared<auth::Authenticator>(cfg_.Server.AgentID, cfg_.Server.APIKey, machine_id);
  upd->CleanupAlteDateien();
  upd->StartBackgroundChecker(ctx_, std::chrono::minutes(15));
  upd->StartDiskVersionWatcher(ctx_);
  auto updater_adapter = std::make_shared<UpdaterAdapter>(upd);
  auto router = std::make_shared<connection::CommandRouter>(*registry, updater_adapter.get(), this);
  auto client = std::make_shared<connection::Client>(cfg_.Server.URL, *authn, router,
                                                     connection::DefaultDialOptions(), client_timings_);
  client->SetOnConnected([this] { verbunden(); });
  client->SetOnDisconnected([this] { getrennt(); });
  auto hb_sender = std::make_shared<HeartbeatMelder>(client, [this] {
    {
      std::lock_guard lk(zustand_m_);
      letzter_heartbeat_ = core::system_clock().now();
    }
    zustand_melden_.notify();
    // By the first heartbeat the start is over, the first link and the modules' first rounds
    // included: from here on only what the idle agent uses of its code and its libraries is mapped again.
    std::call_once(start_code_released_, [] { core::release_mapped_file_pages(); });
  });
  auto hb = connection::NewHeartbeat(*hb_sender, *registry, [] { return machineid::Get(); });
  schritt("client");
  {
    std::lock_guard lk(parts_m_);
    if (stopping_) return;
    auth_ = authn;
    router_ = router;
    updater_adapter_ = updater_adapter;
    client_ = client;
    logger::attach_sender(client);
    log_forwarder_.emplace(logger::start(ctx_));
    satz->Verdrahten(client, authn, cfg_.Server.URL);
    hb_sender_ = hb_sender;
    hb_ = std::move(hb);
    hb_task_.emplace("heartbeat", [this] { hb_->Run(ctx_); });
    zustand_pfad_ = core::join_path(agent_dir_, kZustandDatei);
    schutz_->SetBeobachter([this] { zustand_melden_.notify(); });
    zustand_task_.emplace("status-file", [this] {
      do {
        zustand_schreiben(false);
      } while (zustand_melden_.wait(core::with_timeout(ctx_, kZustandTakt)) || !ctx_.done());
    });
  }
  logger::info("agent starting",
               {{"version", version::Version}, {"wsUrl", auth::RedactURL(authn->WebSocketURL(cfg_.Server.URL))}});
  client->Run(ctx_);
}

void AgentProgram::getrennt() {
  {
    std::lock_guard lk(zustand_m_);
    verbindung_seit_ = core::system_clock().now();
  }
  zustand_melden_.notify();
}

void AgentProgram::zustand_schreiben(bool beendet) {
  std::string pfad;
  std::shared_ptr<module::Registry> registry;
  std::shared_ptr<connection::Client> client;
  {
    std::lock_guard lk(parts_m_);
    pfad = zustand_pfad_;
    registry = registry_;
    client = client_;
  }
  if (pfad.empty()) return;
  static const platform::ProzessKennung ich = platform::EigenerProzess();
  Zustand z;
  z.Pid = ich.pid;
  z.ProzessStart = ich.start;
  z.Version = version::Version;
  z.GestartetAt = gestartet_;
  z.Server = auth::RedactURL(cfg_.Server.URL);
  z.AgentID = cfg_.Server.AgentID;
  z.Verbunden = !beendet && client && client->IsConnected();
  {
    std::lock_guard lk(zustand_m_);
    z.Seit = verbindung_seit_;
    z.LetzterHeartbeat = letzter_heartbeat_;
  }
  if (beendet) z.Seit = core::system_clock().now();
  z.FreigabeBis = schutz_->FreigabeBis();
  if (registry) {
    for (const auto& [name, status] : registry->AllStatuses()) z.Module.push_back({name, status.State, status.Since});
  }
  z.Beendet = beendet;
  z.Aktualisiert = core::system_clock().now();
  auto st = ZustandSchreiben(pfad, z);
  std::lock_guard lk(zustand_m_);
  if (!st && !zustand_fehler_gemeldet_) {
    logger::warn("status.json konnte nicht geschrieben werden -- --status sieht diesen Lauf nicht", {{"error", st.error()}});
  }
  zustand_fehler_gemeldet_ = !st;
}

void AgentProgram::verbunden() {
  {
    std::lock_guard lk(zustand_m_);
    verbindung_seit_ = core::system_clock().now();
  }
  zustand_melden_.notify();
  melde_beendet_ohne_freigabe();
  melde_lauf_sauber();
  std::shared_ptr<ModulSatz> satz;
  {
    std::lock_guard lk(parts_m_);
    satz = module_;
  }
  if (satz) satz->Wiederverbunden();
}

void AgentProgram::melde_beendet_ohne_freigabe() {
  std::lock_guard lk(unsauber_m_);
  std::optional<beendeschutz::Laufmarke> marke;
  std::shared_ptr<connection::Client> client;
  {
    std::lock_guard plk(parts_m_);
    marke = unsauber_;
    client = client_;
  }
  if (!marke || !client) return;
  auto gestartet = marke->GestartetAt.value_or(core::SysTime{});
  core::json data;  // a table: sorted keys
  data["event"] = "beendet_ohne_freigabe";
  data["gestartetAt"] = core::rfc3339_nano_utc(gestartet);
  data["erkanntAt"] = core::rfc3339_nano_utc(core::system_clock().now());
  data["hostname"] = platform::Hostname();
  data["text"] =
      "Der Agent-Dienst wurde beendet, ohne dass ein Passwort freigegeben wurde (Prozess abgeschossen, Absturz oder "
      "Stromausfall). Der Lauf begann " +
      core::rfc3339_utc(gestartet) + ".";
  auto st = client->Send(connection::Message{"agent_event", "", "", "", core::ojson(data)});
  if (!st) {
    logger::warn(
        "beendeschutz: Meldung 'beendet ohne Freigabe' nicht zugestellt, wird beim naechsten Verbinden wiederholt",
        {{"error", st.error()}});
    return;
  }
  logger::warn("beendeschutz: letzter Lauf endete ohne Freigabe -- an die Plattform gemeldet",
               {{"gestartet", core::rfc3339_nano_utc(gestartet)}});
  std::lock_guard plk(parts_m_);
  unsauber_.reset();
}

void AgentProgram::melde_lauf_sauber() {
  std::shared_ptr<connection::Client> client;
  {
    std::lock_guard lk(parts_m_);
    if (!vorher_sauber_ || unsauber_) return;
    client = client_;
  }
  if (!client) return;
  core::json data;
  data["event"] = "lauf_sauber";
  data["hostname"] = platform::Hostname();
  if (auto st = client->Send(connection::Message{"agent_event", "", "", "", core::ojson(data)}); !st) {
    logger::debug("beendeschutz: Meldung 'lauf sauber' nicht zugestellt", {{"error", st.error()}});
  }
}

core::Status AgentProgram::Stop() {
  std::call_once(stop_once_, [this] {
    std::string grund;
    {
      std::lock_guard lk(beenden_grund_m_);
      grund = beenden_grund_.empty() ? kGrundSignal : beenden_grund_;
    }
    logger::info("agent stopping", {{"grund", grund}});
    bool marker_written = false;
    std::unique_ptr<beendeschutz::Loopback> loop;
    {
      std::lock_guard lk(parts_m_);
      stopping_ = true;
      marker_written = !laufmarke_pfad_.empty();
      loop = std::move(loop_);
    }
    if (marker_written) laufmarke_sauber_schreiben(grund);
    if (loop) {
      // The port goes first: from here on a client finds no endpoint rather than a closing one.
      (void)tray_info_schreiben(0, "");
      loop->Schliessen();
    }
    ctx_.cancel();
    run_task_.join();
    std::shared_ptr<module::Registry> registry;
    {
      std::lock_guard lk(parts_m_);
      registry = registry_;
    }
    if (registry) module::StopAllModules(core::with_timeout(core::Context(), std::chrono::seconds(30)), *registry);
    std::shared_ptr<connection::Client> client;
    std::optional<core::Task> hb_task;
    {
      std::lock_guard lk(parts_m_);
      client = client_;
      hb_task = std::move(hb_task_);
    }
    hb_task.reset();  // joins
    std::optional<core::Task> zustand_task;
    {
      std::lock_guard lk(parts_m_);
      zustand_task = std::move(zustand_task_);
    }
    zustand_task.reset();  // joins; the agent context has ended it
    schutz_->SetBeobachter(nullptr);
    std::optional<core::Task> spawner;
    {
      std::lock_guard lk(parts_m_);
      spawner = std::move(tray_spawner_);
    }
    spawner.reset();  // joins; the agent context has ended it
    if (client) client->Close();
    // Its checks and pending restarts have seen the context end; this waits for them.
    {
      std::shared_ptr<updater::Updater> upd;
      std::shared_ptr<connection::Updater> adapter;
      {
        std::lock_guard lk(parts_m_);
        upd = std::move(updater_);
        adapter = std::move(updater_adapter_);
      }
    }
    // A stop during start-up: a marker that start-up wrote after the step above is put right now.
    if (!marker_written) laufmarke_sauber_schreiben(grund);
    zustand_schreiben(true);
    std::optional<core::Task> forwarder;
    {
      std::lock_guard lk(parts_m_);
      forwarder = std::move(log_forwarder_);
    }
    forwarder.reset();  // joins after its last flush
    logger::info("agent stopped");
  });
  return {};
}

std::string AgentProgram::laufmarke_pfad() {
  std::lock_guard lk(parts_m_);
  return laufmarke_pfad_;
}

}  // namespace tlx::agent

#include "agent/cli.h"
#include "agent/konsole.h"

#include <istream>
#include <ostream>
#include <sstream>

#include <cerrno>
#include <cstdlib>

#include "agent/flags.h"
#include "agent/freigabe.h"
#include "agent/program.h"
#include "agent/registration.h"
#include "agent/zustand.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/file.h"
#include "logger/logger.h"
#include "machineid/machineid.h"
#include "platform/sysinfo.h"
#include "platform/instanz.h"
#include "platform/service.h"
#include "secrets/secrets.h"
#include "agent/tray_starter.h"
#include "version/version.h"

namespace tlx::agent {

namespace {

constexpr const char* kProgram = "telvarinox-agent";

FlagSet make_flags() {
  FlagSet f(kProgram);
  f.Switch("version", "Show version and exit");
  f.Switch("install", "Install as system service");
  f.Switch("uninstall", "Uninstall system service");
  f.Text("register", "", "Register agent with given code and exit (used by install scripts)");
  f.Switch("tray", "Run as system-tray icon (per user session, not as service)");
  f.Text("password", "",
         "Agent-Passwort (aus dem Tresor der Plattform) fuer --uninstall, --stop, --freigabe; ohne Angabe wird "
         "interaktiv gefragt");
  f.Switch("stop", "Laufenden Dienst mit Passwort beenden (er bleibt bis zum naechsten Start unten)");
  f.Switch("freigabe", "Dienst-Stopp fuer 10 Minuten freigeben (danach Stop-Service / systemctl moeglich)");
  f.Switch("status",
           "Zustand des Agenten in diesem Verzeichnis zeigen (Exit-Code 0 verbunden, 1 nicht verbunden, 3 laeuft "
           "nicht, 4 unbekannt)");
  // Written into the service definition: the one sure sign of a run under the service manager.
  f.HiddenSwitch("service");
  return f;
}

// Keeps tray-info.json in step with identity and server, leaving the release port it holds.
void refresh_tray_info(const config::Config& cfg, const std::string& agent_dir) {
  std::string path = core::join_path(agent_dir, "tray-info.json");
  secrets::TrayInfo info{cfg.Server.AgentID, cfg.Server.URL, 0, {}, {}};
  if (auto old = secrets::LoadTrayInfo(path)) {
    info.FreigabePort = old->FreigabePort;
    info.FreigabeToken = old->FreigabeToken;
  }
  if (auto st = secrets::SaveTrayInfo(path, info); !st) {
    logger::warn("tray-info.json konnte nicht aktualisiert werden", {{"error", st.error()}});
  }
}

RegistrationEnv registration_env(Streams io) {
  return RegistrationEnv{[] { return machineid::Get(); }, platform::Hostname, io.out, io.err};
}

std::string read_word(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return {};
  std::istringstream words(line);
  std::string w;
  words >> w;
  return w;
}

// Console run: Start, wait for a stop signal or a stop asked for with the password, exactly one Stop.
int run_console(AgentProgram& prog, std::ostream& err) {
  logger::info("running in interactive mode (not as service)");
  if (auto st = platform::CatchStopSignals(); !st) {
    logger::error("service run failed", {{"error", st.error()}});
    err << "service run failed: " << st.error().text() << "\n";
    return 1;
  }
  if (auto st = prog.Start(); !st) {
    logger::error("service run failed", {{"error", st.error()}});
    return 1;
  }
  core::Context waiting = core::with_cancel(prog.AgentContext());
  core::Task stop_request("stop-request", [&] {
    if (prog.Schutz().StoppAnforderung().wait(waiting)) {
      prog.VorBeenden(kGrundPasswort);
      waiting.cancel();
    }
  });
  std::string sig = platform::WaitForStopSignal(waiting);
  if (!sig.empty()) logger::info("received signal", {{"signal", sig}});
  waiting.cancel();
  stop_request.join();
  (void)prog.Stop();
  return 0;
}

TrayEinstellung tray_optionen(bool als_dienst) { return {core::executable_path(), als_dienst}; }


}  // namespace

int Main(const std::vector<std::string>& args, Streams io) {
  FlagSet flags = make_flags();
  switch (flags.Parse(args, io.err)) {
    case FlagSet::Outcome::help:
      return 0;
    case FlagSet::Outcome::error:
      return 2;
    case FlagSet::Outcome::ok:
      break;
  }

  if (flags.On("version")) {
    io.out << kProgram << " " << version::Version << " (commit: " << version::Commit
           << ", built: " << version::BuildDate << ")\n";
    return 0;
  }
  if (flags.On("tray")) return TrayAusfuehren(io.err);
  if (flags.On("stop") || flags.On("freigabe")) {
    Konsole k{io.in, io.out, io.err, StdinIstTerminal()};
    std::string zweck = flags.On("stop") ? "beenden" : "freigabe";
    if (auto st = FreigabeAnfordern(core::Context(), config::AgentDir(), zweck, flags.Value("password"), k); !st) {
      io.err << "Abgelehnt: " << st.error().text() << "\n";
      return 1;
    }
    return 0;
  }

  if (flags.On("status")) return StatusAusgeben(config::AgentDir(), io.out, core::system_clock().now());

  std::string agent_dir = config::AgentDir();
  // One agent per directory, taken before anything in it is written (loading the configuration
  // may already write): a second one would take over the release port and the run marker.
  std::unique_ptr<platform::Instanzsperre> sperre;
  const bool agent_lauf = flags.Value("register").empty() && !flags.On("install") && !flags.On("uninstall");
  if (agent_lauf) {
    const bool nachfolger = std::getenv(platform::kNachfolgerVariable) != nullptr;
    core::unset_env(platform::kNachfolgerVariable);
    auto s = platform::InstanzSperren(core::join_path(agent_dir, platform::kSperrDatei),
                                      nachfolger ? platform::kNachfolgerWartezeit : std::chrono::milliseconds(0));
    if (!s && core::is<platform::SperreBelegt>(s.error())) {
      io.err << "telvarinox-agent: " << s.error().text()
             << " -- dieser zweite Start wird abgelehnt (--status zeigt den laufenden, --stop beendet ihn).\n";
      return 1;
    }
    if (!s) io.err << "Warnung: Sperre dieses Verzeichnisses nicht moeglich (" << s.error().text() << ")\n";
    if (s) sperre = std::move(*s);
  }

  auto loaded = config::Load(agent_dir);
  if (!loaded) {
    io.err << "failed to load config: " << loaded.error().text() << "\n";
    return 1;
  }
  config::Config cfg = std::move(*loaded);
  // Said at once where the command line or a registration follows; a run tells it through the
  // log, whose records of this level also reach the console or the journal.
  const bool hinweise_gesagt = !agent_lauf || cfg.Server.AgentID.empty();
  if (hinweise_gesagt) {
    for (const auto& h : cfg.Hinweise) io.err << "Warnung: " << h << "\n";
  }

  if (!cfg.Server.AgentID.empty() && !cfg.Server.URL.empty()) refresh_tray_info(cfg, agent_dir);

  core::Context root;
  if (!flags.Value("register").empty()) {
    if (!cfg.Server.AgentID.empty()) {
      io.out << "Hinweis: Agent war bereits registriert. credentials.dat wird mit dem neuen Code ueberschrieben.\n";
      cfg.Server.AgentID.clear();
      cfg.Server.APIKey.clear();
    }
    if (auto st = RegisterByCode(root, cfg, agent_dir, flags.Value("register"), registration_env(io)); !st) {
      io.err << "Registrierung fehlgeschlagen: " << st.error().text() << "\n";
      return 1;
    }
    return 0;
  }

  const bool als_dienst = platform::IsService(flags.On("service"));
  if (cfg.Server.AgentID.empty()) {
    if (als_dienst) {
      io.err << "telvarinox-agent: AGENT_ID fehlt in .env und der Prozess laeuft als Dienst (kein stdin).\n"
             << "Bitte zuerst interaktiv registrieren: telvarinox-agent.exe aus dem Install-Verzeichnis aufrufen "
                "und Registrierungscode eingeben. Danach Dienst starten.\n";
      return 1;
    }
    io.out << "=== telvarinox Agent - Ersteinrichtung ===\n\nRegistrierungscode eingeben: " << std::flush;
    std::string code = read_word(io.in);
    if (code.empty()) {
      io.err << "Kein Code eingegeben. Abbruch.\n";
      return 1;
    }
    if (auto st = RegisterByCode(root, cfg, agent_dir, code, registration_env(io)); !st) {
      io.err << "Registrierung fehlgeschlagen: " << st.error().text() << "\n";
      return 1;
    }
  }

  logger::Beside beside = logger::Beside::console;
  if (als_dienst) beside = DienstStderrIstProtokoll() ? logger::Beside::journal : logger::Beside::nothing;
  // The tray's group may read it: the tray's menu opens it.
  if (auto st = logger::setup(cfg.Logging.Level, cfg.Logging.File, beside, secrets::TrayGruppe()); !st) {
    io.err << "failed to setup logger: " << st.error().text() << "\n";
    return 1;
  }
  for (const auto& h : cfg.Hinweise) {
    logger::log(hinweise_gesagt ? logger::Level::Info : logger::Level::Warn, "config: Einstellung aus .env gilt nicht",
                {{"hinweis", h}});
  }
  // The link would try this URL for ever: whoever started the agent hears of it now.
  if (auto st = auth::PruefeServerURL(cfg.Server.URL); !st && agent_lauf) {
    logger::error("config: AGENT_SERVER_URL unbrauchbar -- keine Verbindung moeglich", {{"error", st.error()}});
  }

  auto schutz = std::make_shared<beendeschutz::Schutz>(cfg.Server.ExitPasswordHash);
  auto service = platform::NewService();
  if (!service) {
    logger::error("failed to create service", {{"error", service.error()}});
    return 1;
  }

  if (flags.On("install")) {
    if (auto st = (*service)->Install(root); !st) {
      io.err << "failed to install service: " << st.error().text() << "\n";
      return 1;
    }
    if (auto st = platform::DienstDaclHaerten(root, platform::kDienstName); !st) {
      io.err << "Warnung: Dienst-DACL nicht gehaertet (Stop/Delete bleiben fuer Administratoren offen): "
             << st.error().text() << "\n";
    }
    TrayInstallieren(tray_optionen(false), io.err);
    io.out << "telvarinox-agent service installed successfully\n";
    return 0;
  }
  if (flags.On("uninstall")) {
    Konsole k{io.in, io.out, io.err, StdinIstTerminal()};
    auto reset = [&] { return platform::DienstDaclZuruecksetzen(root, platform::kDienstName); };
    if (auto st = UninstallFreigeben(root, cfg, agent_dir, flags.Value("password"), k, reset); !st) {
      io.err << "Deinstallation abgelehnt: " << st.error().text() << "\n";
      return 1;
    }
    if (auto st = (*service)->Uninstall(root); !st) {
      // An agent that never became a service (no service manager, a console run) is uninstalled
      // all the same once its password was checked: a package removal relies on that.
      if (!core::is(st.error(), core::ErrorKind::not_found)) {
        io.err << "failed to uninstall service: " << st.error().text() << "\n";
        return 1;
      }
      io.out << "Hinweis: " << st.error().text() << "\n";
    }
    TrayEntfernen(tray_optionen(false));
    io.out << "telvarinox-agent service uninstalled successfully\n";
    return 0;
  }

  AgentProgram prog(std::move(cfg), agent_dir, schutz);
  prog.SetAlsDienst(als_dienst);
  prog.SetTray(tray_optionen(als_dienst));
  if (als_dienst) {
    auto code = platform::RunAlsDienst(prog, *schutz);
    if (!code) {
      logger::error("service failed", {{"error", code.error()}});
      io.err << "service failed: " << code.error().text() << "\n";
      return 1;
    }
    return *code;
  }
  return run_console(prog, io.err);
}

}  // namespace tlx::agent

#pragma once
// The program object: owns configuration and the agent's parts, starts and stops them in order.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "beendeschutz/laufmarke.h"
#include "beendeschutz/loopback.h"
#include "beendeschutz/schutz.h"
#include "agent/modul_satz.h"
#include "agent/tray_starter.h"
#include "auth/auth.h"
#include "config/config.h"
#include "connection/client.h"
#include "connection/heartbeat.h"
#include "connection/router.h"
#include "module/registry.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/sync.h"
#include "core/task.h"
#include "core/timefmt.h"
#include "platform/service.h"
#include "updater/apply.h"

namespace tlx::agent {

// End reasons of a run.
inline constexpr const char* kGrundPasswort = "beenden auf Anforderung (Passwort)";
inline constexpr const char* kGrundFreigabe = "stop mit Freigabe";
inline constexpr const char* kGrundHerunterfahren = "herunterfahren";
inline constexpr const char* kGrundNeustart = "neustart/selbstupdate";
inline constexpr const char* kGrundSignal = "signal";

class AgentProgram : public platform::DienstProgramm, public connection::HashUebernehmer {
 public:
  AgentProgram(config::Config cfg, std::string agent_dir, std::shared_ptr<beendeschutz::Schutz> schutz);
  ~AgentProgram() override;

  core::Status Start() override;
  core::Status Stop() override;
  void VorBeenden(const std::string& grund) override;

  // Before the self-updater restarts the agent: a short internal release and a clean run marker.
  void VorNeustart();
  // A new exit-password hash from the platform: into memory, then into the credential store.
  core::Status HashUebernehmen(const std::string& hash) override;

  // Under a service manager a restart goes through it; otherwise a detached copy takes over.
  void SetAlsDienst(bool als_dienst) { als_dienst_ = als_dienst; }

  // The platform link's main URL; tests and tools point it elsewhere.
  void SetClientTimings(connection::ClientTimings t) { client_timings_ = t; }

  // The tray launcher: autostart entry and the spawner of start-up. Without it no tray is started.
  void SetTray(TrayEinstellung e) { tray_optionen_ = std::move(e); }

  // Called by start-up at each step where Stop may overtake it (tests only).
  void SetSchrittHook(std::function<void(const char* schritt)> hook) { schritt_hook_ = std::move(hook); }

  // Ends when Stop has cancelled the agent context (for the console run and tests).
  const core::Context& AgentContext() const { return ctx_; }
  beendeschutz::Schutz& Schutz() { return *schutz_; }

 private:
  void run();
  void schritt(const char* name) {
    if (schritt_hook_) schritt_hook_(name);
  }
  void laufmarke_sauber_schreiben(const std::string& grund);
  std::string laufmarke_pfad();
  core::Status tray_info_schreiben(int port, const std::string& token);
  void verbunden();  // the connected hook
  void getrennt();   // the disconnected hook
  // The state file for --status, from what is known now; beendet at the stop.
  void zustand_schreiben(bool beendet);
  void melde_beendet_ohne_freigabe();
  void melde_lauf_sauber();

  config::Config cfg_;
  std::string agent_dir_;
  std::shared_ptr<beendeschutz::Schutz> schutz_;

  core::Context ctx_;  // the agent context; cancelling it ends every task started from run
  core::Task run_task_;

  std::mutex parts_m_;  // guards the parts that run creates while Stop may already look at them
  bool stopping_ = false;  // Stop has begun: start-up publishes nothing more
  std::unique_ptr<beendeschutz::Loopback> loop_;
  std::string laufmarke_pfad_;
  std::optional<beendeschutz::Laufmarke> unsauber_;
  bool vorher_sauber_ = false;
  std::optional<core::Task> log_forwarder_;
  std::shared_ptr<module::Registry> registry_;
  std::shared_ptr<ModulSatz> module_;
  std::shared_ptr<auth::Authenticator> auth_;
  std::shared_ptr<updater::Updater> updater_;
  std::shared_ptr<connection::Updater> updater_adapter_;  // the router's view; outlives the client
  std::shared_ptr<connection::CommandRouter> router_;
  std::shared_ptr<connection::Client> client_;
  std::shared_ptr<connection::HeartbeatSender> hb_sender_;  // the client, noting each heartbeat sent
  std::unique_ptr<connection::Heartbeat> hb_;
  std::optional<core::Task> hb_task_;
  std::optional<TrayEinstellung> tray_optionen_;
  std::optional<core::Task> tray_spawner_;
  std::mutex unsauber_m_;  // two connected hooks overlap only when a link drops within one send

  // What the state file tells beyond the parts: since when (dis)connected, the last heartbeat.
  std::mutex zustand_m_;
  core::SysTime gestartet_;
  core::SysTime verbindung_seit_;
  core::MaybeTime letzter_heartbeat_;
  std::string zustand_pfad_;  // empty until start-up has reached the client; guarded by parts_m_
  core::Notifier zustand_melden_;
  std::optional<core::Task> zustand_task_;
  bool zustand_fehler_gemeldet_ = false;  // zustand_m_

  std::mutex hash_m_;  // one new hash at a time: memory and credentials.dat end up alike

  std::mutex beenden_grund_m_;
  std::string beenden_grund_;

  std::once_flag stop_once_;
  std::once_flag start_code_released_;
  connection::ClientTimings client_timings_;
  std::function<void(const char*)> schritt_hook_;
  bool als_dienst_ = false;
};

}  // namespace tlx::agent

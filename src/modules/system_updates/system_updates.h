#pragma once
// The system updates module: pending operating-system updates, installation runs with
// progress, weekly maintenance windows, reboots and a small state file that outlives restarts.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task.h"
#include "core/timefmt.h"
#include "module/module.h"

namespace tlx::modules::system_updates {

// ---- discovery -------------------------------------------------------------------------

struct UpdateInfo {
  std::string Title;
  std::string KB;
  std::string Severity;
};

struct UpdatesResult {
  std::string OS;
  int Count = 0;
  std::vector<UpdateInfo> Updates;
  std::string CheckedAt;
  std::string Error;
};
void to_json(core::ojson& j, const UpdateInfo& u);
void to_json(core::ojson& j, const UpdatesResult& r);

// What a program run gave: exit code (-1 when it did not run to an exit), its standard error
// and an error when it could not be started, read or waited for.
struct AusfuehrErgebnis {
  int Code = -1;
  std::string Stderr;
  std::optional<core::Error> Err;
};
using ZeilenHandler = std::function<void(std::string_view line)>;
// Starts a program without a shell; env entries ("KEY=value") extend the agent's environment.
using Ausfuehrer = std::function<AusfuehrErgebnis(const core::Context& ctx, const std::string& programm,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env, const ZeilenHandler& zeile)>;
AusfuehrErgebnis prozessAusfuehren(const core::Context& ctx, const std::string& programm,
                                   const std::vector<std::string>& args, const std::vector<std::string>& env,
                                   const ZeilenHandler& zeile);
bool programmVorhanden(const std::string& name);

core::Result<std::vector<UpdateInfo>> parseUpdateListe(std::string_view text);
// The knowledge-base numbers of a script's "kb" text ("KB5034441,KB890830"); anything else in
// it is dropped.
std::string kbListe(std::string_view text);

extern const char* const kSuchSkript;
extern const char* const kInstallSkript;
inline const std::vector<std::string> kPowershellArgs = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                         "Bypass",     "-OutputFormat",   "Text",
                                                         "-Command"};

// ---- installation runs -----------------------------------------------------------------

struct UpdateErgebnis {
  std::string Title;
  std::string KB;
  std::string Phase;
  int ResultCode = 0;
  std::string HResult;
  std::string Message;
};

struct InstallResult {
  std::string OS;
  std::string StartedAt, FinishedAt;
  std::string Outcome;
  int Installed = 0;
  int Failed = 0;
  bool RebootRequired = false;
  std::string Error;
  std::vector<UpdateErgebnis> Updates;
};
void to_json(core::ojson& j, const UpdateErgebnis& u);
void to_json(core::ojson& j, const InstallResult& r);
core::Status from_json(const core::ojson& j, InstallResult& out);

std::string windowsResultText(int code);
std::string fehlerText(std::string_view stderr_text, const std::vector<std::string>& lines);
void ausgangAbleiten(InstallResult& r);
std::vector<UpdateErgebnis> parseErgebnisListe(std::string_view text);
// "1h2m3s", "4m0s", "45s".
std::string dauerText(std::chrono::seconds d);

using ProgressFn = std::function<void(const std::string& phase, const std::string& message)>;

// ---- windows and settings --------------------------------------------------------------

struct Fenster {
  std::vector<int> Days;
  std::string Time;
  int DurationMin = 0;
  std::string Timezone;

  core::Status Pruefen() const;
  // Whether now lies in an occurrence of the window, and that occurrence's start.
  std::optional<core::SysTime> Trifft(core::SysTime now) const;
};

struct GeplanterNeustart {
  bool Enabled = false;
  std::vector<int> Days;
  std::string Time;
  std::string Timezone;

  Fenster alsFenster() const { return Fenster{Days, Time, 60, Timezone}; }
  core::Status Pruefen() const;
};

struct Konfig {
  std::optional<Fenster> Window;
  std::string RebootMode = "none";
  std::optional<Fenster> RebootWindow;
  std::optional<GeplanterNeustart> ScheduledReboot;
};
void to_json(core::ojson& j, const Fenster& f);
void to_json(core::ojson& j, const GeplanterNeustart& g);
void to_json(core::ojson& j, const Konfig& k);
core::Result<Konfig> konfigAusParams(std::string_view params);

struct Zustand {
  bool RebootRequired = false;
  core::MaybeTime RunFinishedAt;
  core::MaybeTime RebootRequestedAt;
  std::string RebootReason;
  core::MaybeTime ScheduledRebootLast;
  core::MaybeTime ScheduledRebootPending;
  std::optional<InstallResult> PendingResult;
};
std::string zustandText(const Zustand& z);
core::Result<Zustand> zustandAusText(std::string_view text);

struct RebootResult {
  bool Ok = false;
  std::string RequestedAt;
  std::string BootedAt;
  std::string Reason;
  std::string Error;
};
void to_json(core::ojson& j, const RebootResult& r);

// Boot time from the btime line of a /proc/stat text.
core::Result<core::SysTime> bootZeitAusProcStat(std::string_view text);

// ---- per system (system_linux.cpp, system_windows.cpp) ----------------------------------

// "windows" or "linux".
std::string eigenesSystem();
// Where a system program is started from: its name for a PATH search on Linux, its full path in
// the system directory on Windows.
std::string systemProgramm(const std::string& name);
// Now minus the time since the host started.
core::Result<core::SysTime> hostBootZeit();

// ---- the module ------------------------------------------------------------------------

using SendFunc = std::function<void(const std::string& type, const core::ojson& payload)>;

struct Optionen {
  Ausfuehrer ausf = prozessAusfuehren;
  std::function<bool(const std::string&)> vorhanden = programmVorhanden;
  std::function<bool(const std::string&)> dateiVorhanden;  // empty: the file system
  const core::Clock* clock = &core::system_clock();
  std::function<core::Result<core::SysTime>()> bootZeit = hostBootZeit;
  std::string goos = eigenesSystem();
  // The programs of the Windows search and run, and of reboots.
  std::string powershell = systemProgramm("powershell");
  std::string shutdown = systemProgramm("shutdown");
  std::string zustandPfad = "os-update-state.json";
  // Waits between ticks of the background tasks; false when the context ended first.
  std::function<bool(const core::Context&, std::chrono::steady_clock::duration)> warten =
      [](const core::Context& ctx, std::chrono::steady_clock::duration d) { return ctx.wait_for(d); };
};

struct InstallStart {
  std::string Status = "gestartet";
  std::string StartedAt;
  std::string Message = "Installationslauf gestartet; Ergebnis folgt als Bericht";
};

class SystemUpdatesModule : public module::Module, public std::enable_shared_from_this<SystemUpdatesModule> {
 public:
  explicit SystemUpdatesModule(Optionen o);
  ~SystemUpdatesModule() override;

  core::Status Configure(const core::Context& ctx, const module::ConfigTable& config) override;
  core::Result<core::ojson> HandleCommand(const core::Context& ctx, const module::Command& cmd) override;
  module::HealthResult HealthCheck(const core::Context& ctx) override;
  core::Status Install(const core::Context& ctx, const module::ConfigTable& config) override;
  std::string Name() const override { return "system-updates"; }
  module::Requirements Requirements() const override { return {}; }
  core::Status Start(const core::Context& ctx) override;
  module::ModuleStatus Status() const override;
  core::Status Stop(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx, bool keep_data) override;
  std::string Version() const override { return "2.0.0"; }

  void SetSendFunc(SendFunc f);
  void Wiederverbunden();

  core::Result<UpdatesResult> checkOSUpdates(const core::Context& ctx) const;
  core::Result<InstallStart> startInstall(const std::string& grund);
  core::ojson installStatus() const;
  core::Result<Konfig> konfigurieren(std::string_view params);
  void zeitplanTick(const core::Context& ctx, core::SysTime now);
  core::Status neustart(const core::Context& ctx, const std::string& grund, bool geplant);
  InstallResult installiereUpdates(const core::Context& ctx, const ProgressFn& progress) const;
  std::optional<InstallResult> offenesErgebnis();
  void doCheckAndSend(const core::Context& ctx);
  // Waits until no run is in progress; for tests and stop.
  bool warteAufLaufende(std::chrono::steady_clock::duration d);
  Zustand zustand() const;

 private:
  void senden(const std::string& type, const core::ojson& payload);
  void installLauf(core::Context ctx);
  void abschliessen(InstallResult r);
  void neustartNachUpdates(const core::Context& ctx, const InstallResult& r);
  void geplanterNeustartTick(const core::Context& ctx, core::SysTime now, const GeplanterNeustart& g, bool laeuft);
  std::optional<RebootResult> neustartErgebnisPruefen();
  void zustandLaden();
  void zustandSpeichern();  // installMu_ held
  void linuxLauf(const core::Context& ctx, const ProgressFn& progress, InstallResult& r) const;
  void windowsLauf(const core::Context& ctx, const ProgressFn& progress, InstallResult& r) const;
  core::Result<UpdatesResult> linuxCheck(const core::Context& ctx) const;
  core::Result<UpdatesResult> windowsCheck(const core::Context& ctx) const;
  bool dateiExistiert(const std::string& p) const;
  core::SysTime jetzt() const { return o_.clock->now(); }

  const Optionen o_;

  mutable std::mutex mu_;
  module::ModuleStatus status_;
  SendFunc sendFunc_;
  std::optional<core::Context> bgCtx_;
  std::vector<core::Task> tasks_;

  mutable std::mutex installMu_;
  std::condition_variable laufEnde_;
  bool installLaeuft_ = false;
  core::SysTime installSeit_{};
  std::optional<core::Context> installCtx_;
  std::optional<InstallResult> letztesErgebnis_;
  bool laufAutomatisch_ = false;
  std::optional<Konfig> konfig_;
  Zustand zustand_;
  core::SysTime autoFensterEnde_{};
  std::optional<RebootResult> offenesNeustartErgebnis_;
  core::TaskGroup laeufe_{2};  // last: destroyed first, while the run tasks still need the rest

  // Only the schedule task. In memory only: an agent restarted inside a maintenance window
  // looks at the occurrence again (a discovery that failed is retried, a finished run finds
  // nothing left to install).
  core::MaybeTime letzterAutoLauf_;
  core::MaybeTime letzterAutoNeustart_;
};

std::shared_ptr<SystemUpdatesModule> New(Optionen o = {});

}  // namespace tlx::modules::system_updates

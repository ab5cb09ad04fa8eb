#pragma once
// The service host: the program it runs, the control handler, installation, and the console's
// stop signals.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"
#include "core/sync.h"

namespace tlx::platform {

inline constexpr const char* kDienstName = "telvarinox-agent";
inline constexpr const char* kDienstAnzeigename = "telvarinox Agent";
inline constexpr const char* kDienstBeschreibung =
    "telvarinox Platform Agent — manages modules and communicates with the telvarinox platform";

// Runs a child process; run_process outside tests.
using Ausfuehrer = std::function<core::Result<core::ProcessResult>(const core::Context&, const core::ProcessSpec&)>;

class DienstProgramm {
 public:
  virtual ~DienstProgramm() = default;
  // Launches the agent's start-up in a task of its own and returns at once.
  virtual core::Status Start() = 0;
  // Stops everything; never hangs.
  virtual core::Status Stop() = 0;
  // The reason of the coming stop; the last call before Stop wins.
  virtual void VorBeenden(const std::string& grund) = 0;
};

// The release state the handler obeys (the exit protection, adapted by the agent).
class Freigabequelle {
 public:
  virtual ~Freigabequelle() = default;
  virtual core::Notifier& Aenderungen() = 0;
  virtual bool Freigegeben() const = 0;
  virtual core::Notifier& StoppAnforderung() = 0;
  // Counts the settings of the release window.
  virtual uint64_t Stand() const { return 0; }
  // The service manager now follows the window as of stand (a release may be reported as done).
  virtual void Uebernommen(uint64_t /*stand*/) {}
};

// A control request of the service manager.
enum class Steuerung { Stop, Shutdown, Interrogate, Andere };

class Steuerquelle {
 public:
  virtual ~Steuerquelle() = default;
  // The next control request; nullopt only once ctx has ended.
  virtual std::optional<Steuerung> Warten(const core::Context& ctx) = 0;
};

// The controls the service manager may send (`angenommen`).
struct Angenommen {
  bool stop = false;
  bool shutdown = true;
  bool operator==(const Angenommen&) const = default;
};
// Stop only while the release window is open; shutdown always.
Angenommen angenommen(const Freigabequelle& quelle);

enum class Dienststatus { StartAusstehend, Laeuft, StopAusstehend };

class Statusmelder {
 public:
  virtual ~Statusmelder() = default;
  // Must not block for long: the handler waits for it. True when the service manager follows.
  virtual bool Melden(Dienststatus status, Angenommen angenommen) = 0;
};

inline constexpr auto kDienstTakt = std::chrono::seconds(60);
inline constexpr int kExitStartFehler = 1;
inline constexpr int kExitStopFehler = 2;

// The control handler (`dienstHandler`): starts prog, obeys controls, the stop request and the
// release window until one of them ends the service; returns the exit code (0, kExitStartFehler,
// kExitStopFehler). If ctx ends first, prog is stopped without a reason of its own. Every task
// it starts has ended when it returns.
int DienstHandler(const core::Context& ctx, DienstProgramm& prog, Freigabequelle& quelle, Steuerquelle& steuer,
                  Statusmelder& melder, std::chrono::steady_clock::duration takt = kDienstTakt);

// The service object: the service definition for this executable.
class Dienst {
 public:
  virtual ~Dienst() = default;
  // Fails with "service telvarinox-agent already exists" and changes nothing if it exists.
  virtual core::Status Install(const core::Context& ctx) = 0;
  // Fails with "service telvarinox-agent is not installed"; a running service is not stopped.
  virtual core::Status Uninstall(const core::Context& ctx) = 0;
};

// Fails when the path of the running executable cannot be determined.
core::Result<std::unique_ptr<Dienst>> NewService();

// Denies administrators the plain stop (and, on Windows, delete) of the installed service.
core::Status DienstDaclHaerten(const core::Context& ctx, const std::string& name);
// Gives administrators full rights again, for good, so that the service can be removed.
core::Status DienstDaclZuruecksetzen(const core::Context& ctx, const std::string& name);

// Runs prog under the service manager with DienstHandler; returns the process's exit code, or an
// error when the stop control cannot be caught (the service must not run unprotected).
core::Result<int> RunAlsDienst(DienstProgramm& prog, Freigabequelle& quelle);

// True when the service manager started this process (no console to ask questions on): the
// service definition's explicit flag, or what the service manager itself gives a service of ours.
// Never the parent: a console run whose starter ended, a restarted console run among them, has
// PID 1 as its parent and stays a console run.
bool IsService(bool service_flag);

// Catches SIGINT and SIGTERM from now on; until then they end the process as usual. Fails when
// the descriptors it needs cannot be had; the signals then keep their default action.
core::Status CatchStopSignals();
// Waits for a caught SIGINT/SIGTERM; returns its name ("interrupt", "terminated"), or empty when ctx ended.
std::string WaitForStopSignal(const core::Context& ctx);

}  // namespace tlx::platform

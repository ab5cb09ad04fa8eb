#pragma once
// The service host on systemd: the unit, its installation, the release window as a runtime
// drop-in, and SIGTERM as the stop control.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"
#include "platform/service.h"

namespace tlx::platform {

inline constexpr const char* kUnitVerzeichnis = "/etc/systemd/system";
inline constexpr const char* kLaufzeitVerzeichnis = "/run/systemd/system";
inline constexpr const char* kFreigabeDropIn = "50-freigabe.conf";
inline constexpr const char* kFreigabeDropInText = "[Unit]\nRefuseManualStop=no\n";

// The service decision on Linux: the unit's flag, or systemd's INVOCATION_ID together with a
// cgroup (the text of /proc/self/cgroup) that is the unit named unit. INVOCATION_ID alone is
// inherited by everything a unit starts: terminals of a desktop session, scripts of other services.
bool IsService(bool service_flag, bool invocation_id, std::string_view cgroup, std::string_view unit);

// The unit file's text for the executable at exe; ExecStart passes --service.
std::string UnitText(std::string_view exe);

// Whether systemd is shutting the system down, from the output of "systemctl is-system-running"
// and "systemctl list-jobs --no-legend".
bool IstHerunterfahren(std::string_view is_system_running, std::string_view list_jobs);

class Systemd : public Dienst {
 public:
  struct Optionen {
    std::string name = kDienstName;
    std::string exe{};  // ExecStart; needed by Install only
    std::string unit_dir = kUnitVerzeichnis;
    std::string runtime_dir = kLaufzeitVerzeichnis;
    Ausfuehrer ausfuehren = core::run_process;
  };

  explicit Systemd(Optionen o) : o_(std::move(o)) {}

  core::Status Install(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx) override;
  // Checks that the unit refuses a manual stop and removes a persistent release drop-in.
  core::Status DaclHaerten(const core::Context& ctx);
  // Lifts RefuseManualStop with a persistent drop-in beside the unit.
  core::Status DaclZuruecksetzen(const core::Context& ctx);
  // Lifts RefuseManualStop with the runtime drop-in while stop is accepted. Touches the drop-in
  // only when the state changes; a failed daemon-reload is retried on the next call. One caller.
  core::Status FreigabeAnwenden(const core::Context& ctx, bool stop_angenommen);
  // Asks systemd whether the SIGTERM just received belongs to a system shutdown.
  core::Result<bool> Herunterfahren(const core::Context& ctx) const;

  std::string UnitPfad() const;
  std::string FreigabePfad(bool dauerhaft) const;

 private:
  // "systemctl <args>: %v (<trimmed output>)" on failure.
  core::Status systemctl(const core::Context& ctx, const std::vector<std::string>& args,
                         std::chrono::steady_clock::duration zeit) const;
  core::Result<core::ProcessResult> lauf(const core::Context& ctx, const std::vector<std::string>& args,
                                         std::chrono::steady_clock::duration zeit) const;
  core::Status daemon_reload(const core::Context& ctx) const;

  Optionen o_;
  bool reload_offen_ = false;
};

// The stop control: each caught SIGINT/SIGTERM, told apart by herunterfahren.
class SignalSteuerquelle : public Steuerquelle {
 public:
  using Erkennung = std::function<core::Result<bool>(const core::Context&)>;
  explicit SignalSteuerquelle(Erkennung herunterfahren) : herunterfahren_(std::move(herunterfahren)) {}
  std::optional<Steuerung> Warten(const core::Context& ctx) override;

 private:
  Erkennung herunterfahren_;
};

// Reports "running" to systemd by lifting or restoring RefuseManualStop.
class SystemdMelder : public Statusmelder {
 public:
  SystemdMelder(const core::Context& ctx, Systemd& systemd) : ctx_(ctx), systemd_(systemd) {}
  bool Melden(Dienststatus status, Angenommen angenommen) override;

 private:
  core::Context ctx_;
  Systemd& systemd_;
};

// RunAlsDienst with its parts given: catches the stop signals and runs the handler.
core::Result<int> SystemdDienstAusfuehren(const core::Context& ctx, DienstProgramm& prog, Freigabequelle& quelle,
                                          Systemd& systemd, std::chrono::steady_clock::duration takt = kDienstTakt);

}  // namespace tlx::platform

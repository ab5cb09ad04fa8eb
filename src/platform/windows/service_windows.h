#pragma once
// The service host on Windows: the service definition in the service control manager, its
// security descriptor through sc.exe, and the control handler's bridge to DienstHandler.
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/service.h"

namespace tlx::platform {

// Administrators may query, start and control, but neither stop, pause, reconfigure nor delete.
inline constexpr const char* kSddlGehaertet =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCLCSWRPLOCRRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)"
    "S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";
inline constexpr const char* kSddlZurueckgesetzt =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)"
    "S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";
inline constexpr const char* kEventLogSchluessel = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
inline constexpr const char* kEventLogNachrichten = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr DWORD kNeustartVerzoegerungMs = 60000;
inline constexpr DWORD kFehlerzaehlerReset = 86400;

class WindowsDienst : public Dienst {
 public:
  struct Optionen {
    std::string name = kDienstName;
    std::string anzeigename = kDienstAnzeigename;
    std::string exe{};  // needed by Install only
    Ausfuehrer ausfuehren = core::run_process;
  };
  explicit WindowsDienst(Optionen o) : o_(std::move(o)) {}

  // Creates the service (automatic start, local system, the quoted executable path), its
  // description, the recovery actions and the event-log source; a failed step removes what the
  // earlier ones made.
  core::Status Install(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx) override;
  // "sc.exe sdset <name> <sddl>"; failure: "sc.exe sdset %s: %v (%s)".
  core::Status SdSet(const core::Context& ctx, const std::string& sddl) const;

 private:
  Optionen o_;
};

// The service's command line: the path quoted, so that a folder with blanks cannot be read as a
// shorter program path.
std::wstring DienstBefehlszeile(const std::string& exe);

// The SERVICE_STATUS that reports status with the controls accepted.
SERVICE_STATUS ServiceStatusFuer(Dienststatus status, Angenommen angenommen, DWORD checkpoint);
// The SERVICE_STATUS of the end: exit code 0, or service-specific.
SERVICE_STATUS ServiceStatusGestoppt(int exit_code);

// The controls the handler hands over: the service manager's handler thread pushes, the
// DienstHandler's task waits.
class ScmSteuerquelle : public Steuerquelle {
 public:
  // The HandlerEx answer for a control (NO_ERROR, or ERROR_CALL_NOT_IMPLEMENTED for controls we
  // never accept).
  DWORD Kontrolle(DWORD control);
  std::optional<Steuerung> Warten(const core::Context& ctx) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Steuerung> q_;
};

// Reports through setze (SetServiceStatus on the handle outside tests).
class ScmMelder : public Statusmelder {
 public:
  explicit ScmMelder(std::function<bool(const SERVICE_STATUS&)> setze) : setze_(std::move(setze)) {}
  bool Melden(Dienststatus status, Angenommen angenommen) override;

 private:
  std::mutex mu_;
  DWORD checkpoint_ = 0;
  std::function<bool(const SERVICE_STATUS&)> setze_;
};

// Whether a parent with this image path is the service control manager (services.exe).
bool IstScmKind(std::wstring_view eltern_bild);

}  // namespace tlx::platform

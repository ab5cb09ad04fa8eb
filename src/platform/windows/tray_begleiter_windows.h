#pragma once
// The tray launcher on Windows: the machine-wide Run key for every logon, and the tray started
// with the user's token into each active user session, which the service in session 0 cannot
// show itself.
#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/service.h"
#include "platform/tray_begleiter.h"

namespace tlx::platform {

inline constexpr const char* kTrayExe = "telvarinox-agent-tray.exe";
inline constexpr const char* kAgentExe = "telvarinox-agent.exe";
inline constexpr const char* kRunSchluessel = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunWert = "telvarinox-agent-tray";
inline constexpr auto kTraysZaehlenZeit = std::chrono::seconds(8);
inline constexpr auto kTraysBeendenZeit = std::chrono::seconds(15);
inline constexpr DWORD kAlleSitzungen = 0;

struct WtsSitzung {
  DWORD SessionID = 0;
  std::string WinStationName;
  DWORD State = 0;  // WTSActive is 0
};

// A process of this machine as the process list shows it.
struct Prozess {
  DWORD pid = 0;
  DWORD sitzung = 0;
  std::string name;                          // the image's file name
  std::optional<std::string> befehlszeile;  // where it can be read
};

// The session calls of Win32, replaceable where Wine only stubs them.
struct SitzungsSystem {
  // WTSGetActiveConsoleSessionId; 0xFFFFFFFF when none.
  std::function<DWORD()> konsole;
  // WTSEnumerateSessionsW of this server.
  std::function<core::Result<std::vector<WtsSitzung>>()> sitzungen;
  // Whether WTSQueryUserToken gives a token for the session (opened and closed at once).
  std::function<bool(DWORD sitzung)> hat_token;
  // Starts the command line as the session's user: WTSQueryUserToken, CreateEnvironmentBlock,
  // CreateProcessAsUserW on winsta0\default. Returns the process id.
  std::function<core::Result<DWORD>(DWORD sitzung, const std::wstring& befehl)> starten;
  // The processes (Toolhelp32), command lines only of the agent's two programs; and ending one.
  // Where PowerShell gives nothing, trays are counted and stopped through these.
  std::function<std::vector<Prozess>()> prozesse;
  std::function<core::Status(DWORD pid)> beenden;

  static SitzungsSystem Win32();
};

class WindowsBegleiter : public TrayStarter {
 public:
  struct Optionen {
    std::string agent_exe;   // the running agent's executable
    bool als_dienst = true;  // the Run key is kept only by the service
    Ausfuehrer ausfuehren = core::run_process;  // reg.exe, powershell.exe
    SitzungsSystem system = SitzungsSystem::Win32();
  };
  explicit WindowsBegleiter(Optionen o) : TrayStarter(o.agent_exe, o.als_dienst), o_(std::move(o)) {}

  std::string DateiName() const override { return kTrayExe; }
  // Stops the trays in all sessions ("Symbol-Prozesse beenden: %w"), then starts them afresh.
  core::Status NeuStarten(const core::Context& ctx) override;

  // The Run key's value: the program path quoted, then " --tray" for the console fallback.
  std::string AutostartWert() const;

  // Writes the Run key with reg.exe ("reg.exe add: %w (%s)").
  core::Status AutostartSchreiben(const core::Context& ctx) override;
  // Removes the Run key and stops every tray; failures are logged.
  void CleanupAutostart(const core::Context& ctx) override;

  // Sessions with a user in front: the console's, then every other active one (remote desktop
  // included), each only with a user token; session 0 never.
  std::vector<DWORD> AktiveSitzungen() const;
  // Starts the tray in each active session that has none. No error when each has one;
  // "keine aktive Benutzer-Session gefunden (Konsole + RDP leer)" without any; otherwise the
  // error of the last failed start.
  core::Status StartInActiveSessions(const core::Context& ctx) override;
  // The windowless and the console trays running in a session, counted by PowerShell, else from the
  // process list; both 0 when neither counts them.
  std::pair<int, int> LaufendeTrays(const core::Context& ctx, DWORD sitzung) const;
  // Stops the trays of one session, or of all with kAlleSitzungen.
  core::Status TraysBeenden(const core::Context& ctx, DWORD sitzung) const;

 private:
  core::Result<std::string> powershell(const core::Context& ctx, const std::string& skript,
                                       std::chrono::seconds zeit) const;

  Optionen o_;
};

}  // namespace tlx::platform

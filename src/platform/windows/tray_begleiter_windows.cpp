#include "platform/windows/tray_begleiter_windows.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <charconv>

#include "core/file.h"
#include "core/strings.h"
#include "core/windows/win32.h"
#include "logger/logger.h"

namespace tlx::platform {

namespace {

using core::win32::Handle;
using core::win32::narrow;
using core::win32::widen;
using core::win32::win_error;

constexpr DWORD kKeineKonsole = 0xFFFFFFFF;

std::string win_text(DWORD code) {
  // win_error renders "<what>: <message>"; only the message is wanted after a %v.
  std::string t = win_error("", code).text();
  return t.size() >= 2 ? t.substr(2) : t;
}

// Processes of ours that are trays: the tray file, and the agent started with --tray.
std::string tray_filter() {
  return std::string("$_.Name -eq '") + kTrayExe + "' -or ($_.Name -eq '" + kAgentExe +
         "' -and $_.CommandLine -like '*--tray*')";
}

core::Result<std::vector<WtsSitzung>> wts_sitzungen() {
  WTS_SESSION_INFOW* info = nullptr;
  DWORD n = 0;
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &n)) {
    return core::fail(win_error("WTSEnumerateSessions", ::GetLastError()));
  }
  std::vector<WtsSitzung> out;
  for (DWORD i = 0; i < n; ++i) {
    out.push_back({info[i].SessionId, info[i].pWinStationName ? narrow(info[i].pWinStationName) : "",
                   static_cast<DWORD>(info[i].State)});
  }
  ::WTSFreeMemory(info);
  return out;
}

bool wts_hat_token(DWORD sitzung) {
  HANDLE t = nullptr;
  if (!::WTSQueryUserToken(sitzung, &t)) return false;
  ::CloseHandle(t);
  return true;
}

core::Result<DWORD> wts_starten(DWORD sitzung, const std::wstring& befehl) {
  HANDLE t = nullptr;
  if (!::WTSQueryUserToken(sitzung, &t)) {
    return core::fail("WTSQueryUserToken(session=" + std::to_string(sitzung) + "): " + win_text(::GetLastError()));
  }
  Handle token(t);
  void* umgebung = nullptr;
  // The user's own environment, nothing of the service's.
  if (!::CreateEnvironmentBlock(&umgebung, token.get(), FALSE)) {
    return core::fail("CreateEnvironmentBlock: " + win_text(::GetLastError()));
  }
  struct Weg {
    void* u;
    ~Weg() { ::DestroyEnvironmentBlock(u); }
  } weg{umgebung};
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  std::wstring zeile = befehl;  // CreateProcessAsUserW may write into it
  if (!::CreateProcessAsUserW(token.get(), nullptr, zeile.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, umgebung, nullptr, &si, &pi)) {
    return core::fail(win_error("CreateProcessAsUser", ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

SitzungsSystem SitzungsSystem::Win32() {
  return {[] { return ::WTSGetActiveConsoleSessionId(); }, wts_sitzungen, wts_hat_token, wts_starten};
}

std::string WindowsBegleiter::AutostartWert() const {
  auto prog = TrayProgramm();
  std::string wert = "\"" + prog[0] + "\"";
  for (size_t i = 1; i < prog.size(); ++i) wert += " " + prog[i];
  return wert;
}

core::Status WindowsBegleiter::AutostartSchreiben(const core::Context& ctx) {
  if (o_.agent_exe.empty()) return core::fail("eigener Pfad nicht ermittelbar");
  if (o_.agent_exe.find('"') != std::string::npos) return core::fail("pfad mit Anfuehrungszeichen: " + o_.agent_exe);
  std::string wert = AutostartWert();
  if (tray_datei_da()) {
    logger::info("tray: Autostart-Eintrag zeigt auf die fensterlose Tray-Datei", {{"eintrag", wert}});
  } else {
    logger::warn(
        "tray: telvarinox-agent-tray.exe fehlt neben dem Dienst-Programm -- Autostart faellt auf das "
        "Konsolenprogramm zurueck (schwarzes Fenster beim Anmelden)",
        {{"eintrag", wert}});
  }
  core::ProcessSpec p;
  p.argv = {"reg.exe", "add", kRunSchluessel, "/v", kRunWert, "/t", "REG_SZ", "/d", wert, "/f"};
  p.timeout = std::chrono::seconds(30);
  auto r = o_.ausfuehren(ctx, p);
  if (!r) return core::fail(core::wrap(r.error(), "reg.exe add"));
  if (r->exit_code != 0) {
    return core::fail("reg.exe add: exit status " + std::to_string(r->exit_code) + " (" +
                      std::string(core::trim(r->out + r->err)) + ")");
  }
  return {};
}

void WindowsBegleiter::CleanupAutostart(const core::Context& ctx) {
  core::ProcessSpec p;
  p.argv = {"reg.exe", "delete", kRunSchluessel, "/v", kRunWert, "/f"};
  p.timeout = std::chrono::seconds(30);
  auto r = o_.ausfuehren(ctx, p);
  if (!r || r->exit_code != 0) {
    std::string fehler = !r ? r.error().text()
                            : "exit status " + std::to_string(r->exit_code) + " (" +
                                  std::string(core::trim(r->out + r->err)) + ")";
    logger::debug("tray: Autostart-Eintrag nicht entfernt (fehlte vermutlich)", {{"error", fehler}});
  }
  if (auto st = TraysBeenden(ctx, kAlleSitzungen); !st) {
    logger::warn("tray: laufende Symbol-Prozesse konnten nicht beendet werden", {{"error", st.error()}});
  }
}

core::Result<std::string> WindowsBegleiter::powershell(const core::Context& ctx, const std::string& skript,
                                                       std::chrono::seconds zeit) const {
  core::ProcessSpec p;
  p.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", skript};
  p.timeout = zeit;
  auto r = o_.ausfuehren(ctx, p);
  if (!r) {
    if (core::is(r.error(), core::ErrorKind::timeout)) {
      return core::fail(core::Error("powershell timeout nach " + std::to_string(zeit.count()) + "s",
                                    core::ErrorKind::timeout));
    }
    return core::fail(core::wrap(r.error(), "powershell"));
  }
  if (r->exit_code != 0) {
    return core::fail("powershell: exit status " + std::to_string(r->exit_code) + " (" +
                      std::string(core::trim(r->err)) + ")");
  }
  return r->out;
}

std::pair<int, int> WindowsBegleiter::LaufendeTrays(const core::Context& ctx, DWORD sitzung) const {
  std::string s = std::to_string(sitzung);
  std::string skript = "$p = @(Get-CimInstance Win32_Process -Filter 'SessionId=" + s +
                       "'); "
                       "$t = @($p | Where-Object { $_.Name -eq '" + kTrayExe +
                       "' }).Count; "
                       "$k = @($p | Where-Object { $_.Name -eq '" + kAgentExe +
                       "' -and $_.CommandLine -like '*--tray*' }).Count; "
                       "Write-Output \"$t $k\"";
  auto out = powershell(ctx, skript, kTraysZaehlenZeit);
  if (!out) return {0, 0};
  auto teile = core::split(core::trim(*out), " ");
  if (teile.size() != 2) return {0, 0};
  int n[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string& t = teile[static_cast<size_t>(i)];
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n[i]);
    if (ec != std::errc() || p != t.data() + t.size() || n[i] < 0) return {0, 0};
  }
  return {n[0], n[1]};
}

core::Status WindowsBegleiter::TraysBeenden(const core::Context& ctx, DWORD sitzung) const {
  std::string filter = sitzung == kAlleSitzungen ? "" : " -Filter 'SessionId=" + std::to_string(sitzung) + "'";
  std::string skript = "Get-CimInstance Win32_Process" + filter + " | Where-Object { " + tray_filter() +
                       " } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction Stop }";
  auto out = powershell(ctx, skript, kTraysBeendenZeit);
  if (!out) return core::fail(out.error());
  return {};
}

std::vector<DWORD> WindowsBegleiter::AktiveSitzungen() const {
  std::vector<DWORD> out;
  DWORD konsole = o_.system.konsole();
  if (konsole != kKeineKonsole && konsole != 0 && o_.system.hat_token(konsole)) out.push_back(konsole);
  auto liste = o_.system.sitzungen();
  if (!liste) {
    logger::debug("tray: Sitzungen nicht aufzaehlbar", {{"error", liste.error()}});
    return out;
  }
  for (const auto& s : *liste) {
    if (s.State != WTSActive || s.SessionID == 0 || s.SessionID == konsole) continue;
    if (o_.system.hat_token(s.SessionID)) out.push_back(s.SessionID);
  }
  return out;
}

core::Status WindowsBegleiter::StartInActiveSessions(const core::Context& ctx) {
  if (o_.agent_exe.empty()) return core::fail("os.Executable: executable path unknown");
  auto prog = TrayProgramm();
  auto sitzungen = AktiveSitzungen();
  if (sitzungen.empty()) return core::fail("keine aktive Benutzer-Session gefunden (Konsole + RDP leer)");
  std::wstring befehl = L"\"" + widen(prog[0]) + L"\"";
  for (size_t i = 1; i < prog.size(); ++i) befehl += L" " + widen(prog[i]);
  core::Status erg;
  for (DWORD id : sitzungen) {
    if (ctx.done()) return core::fail(*ctx.err());
    auto [fensterlos, konsole] = LaufendeTrays(ctx, id);
    if (prog.size() == 1 && konsole > 0) {
      logger::info("tray: Konsolen-Tray (telvarinox-agent.exe --tray) wird durch telvarinox-agent-tray.exe abgeloest",
                   {{"sessionId", std::to_string(id)}, {"prozesse", std::to_string(konsole)}});
      if (auto st = TraysBeenden(ctx, id); !st) {
        erg = core::fail(core::wrap(st.error(), "Konsolen-Tray beenden"));
        continue;
      }
      konsole = 0;
    }
    if (fensterlos + konsole > 0) {
      logger::debug("tray: bereits in active session aktiv", {{"sessionId", std::to_string(id)}});
      continue;
    }
    auto pid = o_.system.starten(id, befehl);
    if (!pid) {
      erg = core::fail(pid.error());
      continue;
    }
    logger::info("tray: started in active session", {{"sessionId", std::to_string(id)}, {"pid", std::to_string(*pid)}});
  }
  return erg;
}

core::Status WindowsBegleiter::NeuStarten(const core::Context& ctx) {
  if (auto st = TraysBeenden(ctx, kAlleSitzungen); !st) {
    return core::fail(core::wrap(st.error(), "Symbol-Prozesse beenden"));
  }
  return StartInActiveSessions(ctx);
}

}  // namespace tlx::platform

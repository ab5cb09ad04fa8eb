#include "platform/windows/tray_begleiter_windows.h"

#include <tlhelp32.h>
#include <userenv.h>
#include <winternl.h>
#include <wtsapi32.h>

#include <charconv>

#include "core/file.h"
#include "core/quote.h"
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

bool gleicher_name(const std::string& a, const char* b) { return core::to_lower(a) == core::to_lower(b); }

// The command line of another process (Windows 8.1 and later; Wine has it too).
std::optional<std::string> befehlszeile(DWORD pid) {
  using Abfrage = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static auto abfrage = reinterpret_cast<Abfrage>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  constexpr int kProcessCommandLineInformation = 60;
  if (abfrage == nullptr) return std::nullopt;
  Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!p.valid()) return std::nullopt;
  std::vector<char> buf(8192);
  ULONG n = 0;
  LONG st = abfrage(p.get(), kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &n);
  if (st != 0 && n > buf.size()) {
    buf.resize(n);
    st = abfrage(p.get(), kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &n);
  }
  if (st == 0) {
    auto* u = reinterpret_cast<UNICODE_STRING*>(buf.data());
    return narrow(std::wstring_view(u->Buffer, u->Length / sizeof(wchar_t)));
  }
  // Older systems and Wine: read from the process's own parameters block.
  Handle q(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  PROCESS_BASIC_INFORMATION pbi{};
  if (!q.valid() || abfrage(q.get(), 0, &pbi, sizeof pbi, &n) != 0 || pbi.PebBaseAddress == nullptr) return std::nullopt;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS pp{};
  if (!::ReadProcessMemory(q.get(), pbi.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !::ReadProcessMemory(q.get(), peb.ProcessParameters, &pp, sizeof pp, nullptr))
    return std::nullopt;
  std::wstring zeile(pp.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(q.get(), pp.CommandLine.Buffer, zeile.data(), pp.CommandLine.Length, nullptr))
    return std::nullopt;
  return narrow(zeile);
}

std::vector<Prozess> toolhelp_prozesse() {
  std::vector<Prozess> out;
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    Prozess p{e.th32ProcessID, 0, narrow(e.szExeFile), std::nullopt};
    if (!::ProcessIdToSessionId(p.pid, &p.sitzung)) continue;
    if (gleicher_name(p.name, kAgentExe) || gleicher_name(p.name, kTrayExe)) p.befehlszeile = befehlszeile(p.pid);
    out.push_back(std::move(p));
  }
  return out;
}

core::Status prozess_beenden(DWORD pid) {
  Handle p(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!p.valid() || !::TerminateProcess(p.get(), 1)) {
    return core::fail(win_error("TerminateProcess(pid=" + std::to_string(pid) + ")", ::GetLastError()));
  }
  return {};
}

// A tray of ours: the tray file, or the agent started with --tray. Which kind: 1 windowless, 2 console.
int tray_art(const Prozess& p) {
  if (gleicher_name(p.name, kTrayExe)) return 1;
  if (gleicher_name(p.name, kAgentExe) && p.befehlszeile && p.befehlszeile->find("--tray") != std::string::npos)
    return 2;
  return 0;
}

}  // namespace

SitzungsSystem SitzungsSystem::Win32() {
  return {[] { return ::WTSGetActiveConsoleSessionId(); }, wts_sitzungen, wts_hat_token, wts_starten,
          toolhelp_prozesse, prozess_beenden};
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
  auto gezaehlt = [&]() -> std::optional<std::pair<int, int>> {
    if (!out) return std::nullopt;
    auto teile = core::split(core::trim(*out), " ");
    if (teile.size() != 2) return std::nullopt;
    int n[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const std::string& t = teile[static_cast<size_t>(i)];
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n[i]);
      if (ec != std::errc() || p != t.data() + t.size() || n[i] < 0) return std::nullopt;
    }
    return std::pair<int, int>{n[0], n[1]};
  }();
  if (gezaehlt) return *gezaehlt;
  // Without a count a tray would be started every minute, however many run.
  if (!o_.system.prozesse) return {0, 0};
  logger::debug("tray: PowerShell zaehlt nicht, Prozessliste gezaehlt",
                {{"error", out ? "output " + core::quote(std::string(core::trim(*out)).substr(0, 200)) : out.error().text()}});
  std::pair<int, int> n{0, 0};
  for (const auto& p : o_.system.prozesse()) {
    if (p.sitzung != sitzung) continue;
    int art = tray_art(p);
    if (art == 1) ++n.first;
    if (art == 2) ++n.second;
  }
  return n;
}

core::Status WindowsBegleiter::TraysBeenden(const core::Context& ctx, DWORD sitzung) const {
  std::string filter = sitzung == kAlleSitzungen ? "" : " -Filter 'SessionId=" + std::to_string(sitzung) + "'";
  std::string skript = "Get-CimInstance Win32_Process" + filter + " | Where-Object { " + tray_filter() +
                       " } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction Stop }";
  auto out = powershell(ctx, skript, kTraysBeendenZeit);
  if (out) return {};
  // No PowerShell at all: stopped through the process list.
  if (!core::is(out.error(), core::ErrorKind::not_found) || !o_.system.prozesse || !o_.system.beenden)
    return core::fail(out.error());
  core::Status erg;
  for (const auto& p : o_.system.prozesse()) {
    if (tray_art(p) == 0 || (sitzung != kAlleSitzungen && p.sitzung != sitzung)) continue;
    if (auto st = o_.system.beenden(p.pid); !st) erg = st;
  }
  return erg;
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

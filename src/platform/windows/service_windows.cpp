#include "platform/windows/service_windows.h"

#include <tlhelp32.h>

#include <atomic>
#include <iterator>
#include <mutex>

#include "core/file.h"
#include "core/strings.h"
#include "core/windows/win32.h"
#include "logger/logger.h"

namespace tlx::platform {

namespace {

using core::win32::narrow;
using core::win32::widen;
using core::win32::win_error;

constexpr auto kScZeit = std::chrono::seconds(30);
constexpr DWORD kWartehinweisMs = 30000;

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

core::Error nicht_installiert(const std::string& name) {
  return core::Error("service " + name + " is not installed", core::ErrorKind::not_found);
}

core::Status eventlog_anlegen(const std::string& name) {
  std::wstring schluessel = widen(std::string(kEventLogSchluessel) + name);
  HKEY k = nullptr;
  LSTATUS r = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, schluessel.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, &k, nullptr);
  if (r != ERROR_SUCCESS) return core::fail(win_error("eventlog: RegCreateKeyEx", static_cast<DWORD>(r)));
  std::wstring datei = widen(kEventLogNachrichten);
  DWORD typen = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  r = ::RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(datei.c_str()),
                       static_cast<DWORD>((datei.size() + 1) * sizeof(wchar_t)));
  if (r == ERROR_SUCCESS) {
    r = ::RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&typen), sizeof typen);
  }
  ::RegCloseKey(k);
  if (r != ERROR_SUCCESS) return core::fail(win_error("eventlog: RegSetValueEx", static_cast<DWORD>(r)));
  return {};
}

core::Status eventlog_entfernen(const std::string& name) {
  LSTATUS r = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, widen(std::string(kEventLogSchluessel) + name).c_str());
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
    return core::fail(win_error("eventlog: RegDeleteKey", static_cast<DWORD>(r)));
  }
  return {};
}

core::Status konfigurieren(SC_HANDLE dienst) {
  std::wstring beschreibung = widen(kDienstBeschreibung);
  SERVICE_DESCRIPTIONW d{beschreibung.data()};
  if (!::ChangeServiceConfig2W(dienst, SERVICE_CONFIG_DESCRIPTION, &d)) {
    return core::fail(win_error("ChangeServiceConfig2 (description)", ::GetLastError()));
  }
  // Restart after every failure; the count starts afresh after a day.
  SC_ACTION aktionen[3];
  for (auto& a : aktionen) a = {SC_ACTION_RESTART, kNeustartVerzoegerungMs};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = kFehlerzaehlerReset;
  fa.cActions = 3;
  fa.lpsaActions = aktionen;
  if (!::ChangeServiceConfig2W(dienst, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return core::fail(win_error("ChangeServiceConfig2 (recovery)", ::GetLastError()));
  }
  // A stop that fails ends with exit code 2, not with a crash: that must restart the service too.
  // A service manager that does not know the setting (Wine) restarts on crashes only.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!::ChangeServiceConfig2W(dienst, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_INVALID_LEVEL) return core::fail(win_error("ChangeServiceConfig2 (recovery flag)", code));
    logger::warn("dienst: Neustart nach Stop-Fehler nicht einstellbar", {{"error", win_error("ChangeServiceConfig2", code)}});
  }
  return {};
}

// ---- the dispatcher: one service per process ----

struct Lauf {
  DienstProgramm* prog = nullptr;
  Freigabequelle* quelle = nullptr;
  ScmSteuerquelle steuer;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::atomic<int> exit_code{0};
  std::string fehler;
};
Lauf* g_lauf = nullptr;

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID kontext) {
  return static_cast<Lauf*>(kontext)->steuer.Kontrolle(control);
}

void WINAPI service_main(DWORD, LPWSTR*) {
  Lauf& l = *g_lauf;
  std::wstring name = widen(kDienstName);
  l.status = ::RegisterServiceCtrlHandlerExW(name.c_str(), handler, &l);
  if (l.status == nullptr) {
    l.fehler = win_error("RegisterServiceCtrlHandlerEx", ::GetLastError()).text();
    l.exit_code = kExitStartFehler;
    return;
  }
  ScmMelder melder([&l](const SERVICE_STATUS& s) {
    SERVICE_STATUS kopie = s;
    return ::SetServiceStatus(l.status, &kopie) != FALSE;
  });
  int code = DienstHandler(core::Context(), *l.prog, *l.quelle, l.steuer, melder);
  l.exit_code = code;
  SERVICE_STATUS ende = ServiceStatusGestoppt(code);
  ::SetServiceStatus(l.status, &ende);
}

// ---- console stop signals ----

HANDLE g_signal = nullptr;  // auto-reset
std::atomic<int> g_signal_art{0};

BOOL WINAPI konsolen_handler(DWORD art) {
  switch (art) {
    case CTRL_C_EVENT:
      g_signal_art = 1;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_signal_art = 2;
      break;
    default:
      return FALSE;  // a logoff is not ours to end
  }
  ::SetEvent(g_signal);
  return TRUE;
}

}  // namespace

std::wstring DienstBefehlszeile(const std::string& exe) { return L"\"" + widen(exe) + L"\""; }

core::Status WindowsDienst::Install(const core::Context&) {
  if (o_.exe.empty()) return core::fail("path of the executable unknown");
  if (o_.exe.find('"') != std::string::npos) return core::fail("path of the executable contains a quote: " + o_.exe);
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (scm.h == nullptr) return core::fail(win_error("OpenSCManager", ::GetLastError()));
  std::wstring name = widen(o_.name);
  {
    ScHandle vorhanden(::OpenServiceW(scm.h, name.c_str(), SERVICE_QUERY_STATUS));
    if (vorhanden.h != nullptr || ::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
      return core::fail(core::Error("service " + o_.name + " already exists", core::ErrorKind::already_exists));
    }
  }
  std::wstring anzeige = widen(o_.anzeigename);
  std::wstring befehl = DienstBefehlszeile(o_.exe);
  // No account given: local system.
  ScHandle dienst(::CreateServiceW(scm.h, name.c_str(), anzeige.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, befehl.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  if (dienst.h == nullptr) {
    DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_EXISTS) {
      return core::fail(core::Error("service " + o_.name + " already exists", core::ErrorKind::already_exists));
    }
    return core::fail(win_error("CreateService", code));
  }
  core::Status st = konfigurieren(dienst.h);
  if (st) st = eventlog_anlegen(o_.name);
  if (!st) {
    ::DeleteService(dienst.h);
    (void)eventlog_entfernen(o_.name);
    return st;
  }
  return {};
}

core::Status WindowsDienst::Uninstall(const core::Context&) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.h == nullptr) return core::fail(win_error("OpenSCManager", ::GetLastError()));
  ScHandle dienst(::OpenServiceW(scm.h, widen(o_.name).c_str(), DELETE));
  if (dienst.h == nullptr) {
    DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return core::fail(nicht_installiert(o_.name));
    return core::fail(win_error("OpenService", code));
  }
  // A running service is removed once it has stopped.
  if (!::DeleteService(dienst.h) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return core::fail(win_error("DeleteService", ::GetLastError()));
  }
  return eventlog_entfernen(o_.name);
}

core::Status WindowsDienst::SdSet(const core::Context& ctx, const std::string& sddl) const {
  core::ProcessSpec p;
  p.argv = {"sc.exe", "sdset", o_.name, sddl};
  p.timeout = kScZeit;
  auto r = o_.ausfuehren(ctx, p);
  std::string was = "sc.exe sdset " + o_.name;
  if (!r) return core::fail(core::wrap(r.error(), was));
  if (r->exit_code != 0) {
    std::string ausgabe(core::trim(r->out + r->err));
    return core::fail(was + ": exit status " + std::to_string(r->exit_code) + " (" + ausgabe + ")");
  }
  return {};
}

SERVICE_STATUS ServiceStatusFuer(Dienststatus status, Angenommen angenommen, DWORD checkpoint) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (status) {
    case Dienststatus::StartAusstehend:
      s.dwCurrentState = SERVICE_START_PENDING;
      break;
    case Dienststatus::Laeuft:
      s.dwCurrentState = SERVICE_RUNNING;
      break;
    case Dienststatus::StopAusstehend:
      s.dwCurrentState = SERVICE_STOP_PENDING;
      break;
  }
  if (angenommen.stop) s.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
  if (angenommen.shutdown) s.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
  if (status != Dienststatus::Laeuft) {
    s.dwCheckPoint = checkpoint;
    s.dwWaitHint = kWartehinweisMs;
  }
  return s;
}

SERVICE_STATUS ServiceStatusGestoppt(int exit_code) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  if (exit_code != 0) {
    s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    s.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
  }
  return s;
}

DWORD ScmSteuerquelle::Kontrolle(DWORD control) {
  Steuerung s;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      s = Steuerung::Stop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      s = Steuerung::Shutdown;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      s = Steuerung::Interrogate;
      break;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
  {
    std::lock_guard lk(mu_);
    q_.push_back(s);
  }
  cv_.notify_one();
  return NO_ERROR;
}

std::optional<Steuerung> ScmSteuerquelle::Warten(const core::Context& ctx) {
  auto reg = ctx.on_cancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || ctx.done(); });
  if (ctx.done()) return std::nullopt;
  Steuerung s = q_.front();
  q_.pop_front();
  return s;
}

bool ScmMelder::Melden(Dienststatus status, Angenommen angenommen) {
  std::lock_guard lk(mu_);
  // The check point counts up while a state is pending, so that the manager sees progress.
  checkpoint_ = status == Dienststatus::Laeuft ? 0 : checkpoint_ + 1;
  return setze_(ServiceStatusFuer(status, angenommen, checkpoint_));
}

bool IstScmKind(std::wstring_view eltern_bild) {
  auto pos = eltern_bild.find_last_of(L"\\/");
  std::wstring_view datei = pos == std::wstring_view::npos ? eltern_bild : eltern_bild.substr(pos + 1);
  return core::to_lower(narrow(datei)) == "services.exe";
}

bool IsService(bool service_flag) {
  if (service_flag) return true;
  DWORD ich = ::GetCurrentProcessId(), eltern = 0;
  core::win32::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == ich) {
      eltern = e.th32ParentProcessID;
      break;
    }
  }
  if (eltern == 0) return false;
  core::win32::Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, eltern));
  if (!p.valid()) return false;
  wchar_t bild[MAX_PATH * 2];
  DWORD n = static_cast<DWORD>(std::size(bild));
  if (!::QueryFullProcessImageNameW(p.get(), 0, bild, &n)) return false;
  return IstScmKind(std::wstring_view(bild, n));
}

core::Result<std::unique_ptr<Dienst>> NewService() {
  std::string exe = core::executable_path();
  if (exe.empty()) return core::fail("path of the executable unknown");
  return std::make_unique<WindowsDienst>(WindowsDienst::Optionen{.exe = exe});
}

core::Status DienstDaclHaerten(const core::Context& ctx, const std::string& name) {
  return WindowsDienst({.name = name}).SdSet(ctx, kSddlGehaertet);
}

core::Status DienstDaclZuruecksetzen(const core::Context& ctx, const std::string& name) {
  return WindowsDienst({.name = name}).SdSet(ctx, kSddlZurueckgesetzt);
}

core::Result<int> RunAlsDienst(DienstProgramm& prog, Freigabequelle& quelle) {
  static std::mutex einmal;
  std::unique_lock lk(einmal, std::try_to_lock);
  if (!lk.owns_lock()) return core::fail("service dispatcher already running");
  Lauf l;
  l.prog = &prog;
  l.quelle = &quelle;
  g_lauf = &l;
  std::wstring name = widen(kDienstName);
  SERVICE_TABLE_ENTRYW tabelle[] = {{name.data(), service_main}, {nullptr, nullptr}};
  BOOL ok = ::StartServiceCtrlDispatcherW(tabelle);
  DWORD code = ::GetLastError();
  g_lauf = nullptr;
  if (!ok) return core::fail(win_error("StartServiceCtrlDispatcher", code));
  if (!l.fehler.empty()) return core::fail(l.fehler);
  return l.exit_code.load();
}

core::Status CatchStopSignals() {
  static std::once_flag once;
  static core::Status ergebnis;
  std::call_once(once, [] {
    g_signal = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (g_signal == nullptr || !::SetConsoleCtrlHandler(konsolen_handler, TRUE)) {
      ergebnis = core::fail(win_error("stop-signale nicht abfangbar", ::GetLastError()));
    }
  });
  return ergebnis;
}

std::string WaitForStopSignal(const core::Context& ctx) {
  if (g_signal == nullptr) {
    ctx.wait();
    return {};
  }
  core::win32::Handle abbruch(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!abbruch.valid()) {
    // Without an event to wake it, the wait looks at the context every 100 ms.
    while (!ctx.done()) {
      if (::WaitForSingleObject(g_signal, 100) == WAIT_OBJECT_0) return g_signal_art == 1 ? "interrupt" : "terminated";
    }
    return {};
  }
  HANDLE h = abbruch.get();
  auto reg = ctx.on_cancel([h] { ::SetEvent(h); });
  HANDLE warte[2] = {g_signal, h};
  if (::WaitForMultipleObjects(2, warte, FALSE, INFINITE) != WAIT_OBJECT_0) return {};
  return g_signal_art == 1 ? "interrupt" : "terminated";
}

}  // namespace tlx::platform

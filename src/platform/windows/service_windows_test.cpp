// The Windows service host: the service control manager under Wine (create, configure, delete),
// sc.exe through a fake runner, and the control handler's bridge with fakes.
#include "platform/windows/service_windows.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/windows/win32.h"
#include "platform/dienst_fakes_test.h"

namespace tlx::platform {
namespace {

using core::win32::narrow;
using core::win32::widen;
using namespace testing;

// Wine reuses process ids across runs: the clock keeps the name of an aborted run apart.
std::string test_name() {
  return "tlx-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
}

std::vector<BYTE> config2(SC_HANDLE h, DWORD level) {
  DWORD n = 0;
  ::QueryServiceConfig2W(h, level, nullptr, 0, &n);
  std::vector<BYTE> buf(n);
  if (n == 0 || !::QueryServiceConfig2W(h, level, buf.data(), n, &n)) buf.clear();
  return buf;
}

std::wstring registry_text(const std::string& key, const wchar_t* value) {
  wchar_t buf[512];
  DWORD n = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, widen(key).c_str(), value, RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf,
                     &n) != ERROR_SUCCESS) {
    return L"<none>";
  }
  return buf;
}

TEST(WindowsService, InstallCreatesTheDefinitionAndUninstallRemovesIt) {
  const std::string name = test_name();
  const std::string exe = "C:\\Program Files\\telvarinox agent\\telvarinox-agent.exe";
  // The display name is unique in a service manager too.
  WindowsDienst dienst({.name = name, .anzeigename = name + " display", .exe = exe});
  (void)dienst.Uninstall(core::Context());  // a leftover of an aborted run

  auto st = dienst.Install(core::Context());
  ASSERT_TRUE(st) << st.error().text();
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE h = ::OpenServiceW(scm, widen(name).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_NE(h, nullptr) << "OpenService: error " << ::GetLastError();
  DWORD n = 0;
  ::QueryServiceConfigW(h, nullptr, 0, &n);
  std::vector<BYTE> buf(n);
  ASSERT_TRUE(::QueryServiceConfigW(h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), n, &n));
  const auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  EXPECT_EQ(cfg->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(narrow(cfg->lpBinaryPathName), "\"" + exe + "\"");
  EXPECT_EQ(narrow(cfg->lpDisplayName), name + " display");
  EXPECT_EQ(narrow(cfg->lpServiceStartName), "LocalSystem");

  auto d = config2(h, SERVICE_CONFIG_DESCRIPTION);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription), kDienstBeschreibung);
  // Wine keeps the recovery actions only in part and acts on none; Windows reads them back whole.
  auto fa = config2(h, SERVICE_CONFIG_FAILURE_ACTIONS);
  if (!fa.empty()) {
    const auto* a = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fa.data());
    EXPECT_EQ(a->dwResetPeriod, kFehlerzaehlerReset);
    for (DWORD i = 0; i < a->cActions; ++i) {
      EXPECT_EQ(a->lpsaActions[i].Type, SC_ACTION_RESTART);
      EXPECT_EQ(a->lpsaActions[i].Delay, kNeustartVerzoegerungMs);
    }
  }
  ::CloseServiceHandle(h);

  const std::string log = std::string(kEventLogSchluessel) + name;
  EXPECT_EQ(narrow(registry_text(log, L"EventMessageFile")), kEventLogNachrichten);
  DWORD typen = 0, groesse = sizeof typen;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, widen(log).c_str(), L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &typen,
                           &groesse),
            ERROR_SUCCESS);
  EXPECT_EQ(typen, 7u);

  auto zweimal = dienst.Install(core::Context());
  ASSERT_FALSE(zweimal);
  EXPECT_EQ(zweimal.error().text(), "service " + name + " already exists");

  ASSERT_TRUE(dienst.Uninstall(core::Context()));
  h = ::OpenServiceW(scm, widen(name).c_str(), SERVICE_QUERY_CONFIG);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(narrow(registry_text(log, L"EventMessageFile")), "<none>");
  auto weg = dienst.Uninstall(core::Context());
  ASSERT_FALSE(weg);
  EXPECT_EQ(weg.error().text(), "service " + name + " is not installed");
  ::CloseServiceHandle(scm);

  auto ohne_pfad = WindowsDienst({.name = name}).Install(core::Context());
  EXPECT_FALSE(ohne_pfad);
}

TEST(WindowsService, SecurityDescriptorGoesThroughScExe) {
  std::vector<std::string> argv;
  core::Result<core::ProcessResult> antwort = core::ProcessResult{0, 0, "[SC] SetServiceObjectSecurity SUCCESS\r\n", ""};
  WindowsDienst d({.name = "telvarinox-agent", .ausfuehren = [&](const core::Context&, const core::ProcessSpec& p) {
                     argv = p.argv;
                     return antwort;
                   }});
  ASSERT_TRUE(d.SdSet(core::Context(), kSddlGehaertet));
  EXPECT_EQ(argv, (std::vector<std::string>{"sc.exe", "sdset", "telvarinox-agent", kSddlGehaertet}));

  antwort = core::ProcessResult{5, 0, "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n", ""};
  auto st = d.SdSet(core::Context(), kSddlZurueckgesetzt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sc.exe sdset telvarinox-agent: exit status 5 ([SC] OpenService FAILED 5:\r\n\r\nAccess is denied.)");

  antwort = core::fail("start sc.exe: not found", core::ErrorKind::not_found);
  st = d.SdSet(core::Context(), kSddlGehaertet);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sc.exe sdset telvarinox-agent: start sc.exe: not found");

}

TEST(WindowsService, StatusRecordsCarryTheAcceptedControls) {
  auto lauf = ServiceStatusFuer(Dienststatus::Laeuft, {.stop = false, .shutdown = true}, 7);
  EXPECT_EQ(lauf.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(lauf.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(lauf.dwCheckPoint, 0u);
  auto frei = ServiceStatusFuer(Dienststatus::Laeuft, {.stop = true, .shutdown = true}, 0);
  EXPECT_EQ(frei.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  auto start = ServiceStatusFuer(Dienststatus::StartAusstehend, {.stop = false, .shutdown = false}, 1);
  EXPECT_EQ(start.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(start.dwControlsAccepted, 0u);
  EXPECT_EQ(start.dwCheckPoint, 1u);
  EXPECT_GT(start.dwWaitHint, 0u);

  EXPECT_EQ(ServiceStatusGestoppt(0).dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  auto fehler = ServiceStatusGestoppt(kExitStopFehler);
  EXPECT_EQ(fehler.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(fehler.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(fehler.dwServiceSpecificExitCode, 2u);
}

// What the service manager was told, in order.
struct Protokoll {
  std::mutex mu;
  std::vector<SERVICE_STATUS> s;
  std::function<bool(const SERVICE_STATUS&)> setze() {
    return [this](const SERVICE_STATUS& x) {
      std::lock_guard lk(mu);
      s.push_back(x);
      return true;
    };
  }
  SERVICE_STATUS letzter() {
    std::lock_guard lk(mu);
    return s.empty() ? SERVICE_STATUS{} : s.back();
  }
  size_t anzahl() {
    std::lock_guard lk(mu);
    return s.size();
  }
  bool warte_anzahl(size_t n) {
    auto bis = std::chrono::steady_clock::now() + kGeduld;
    while (anzahl() < n && std::chrono::steady_clock::now() < bis) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return anzahl() >= n;
  }
  SERVICE_STATUS erster() {
    std::lock_guard lk(mu);
    return s.empty() ? SERVICE_STATUS{} : s.front();
  }
  // Waits until the last report is running with these controls.
  bool warte(DWORD controls) {
    auto bis = std::chrono::steady_clock::now() + kGeduld;
    while (std::chrono::steady_clock::now() < bis) {
      auto l = letzter();
      if (l.dwCurrentState == SERVICE_RUNNING && l.dwControlsAccepted == controls) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST(WindowsService, StopIsRefusedOutsideTheReleaseWindowAndAcceptedInside) {
  FakeProgramm prog;
  FakeQuelle quelle;
  ScmSteuerquelle steuer;
  Protokoll p;
  ScmMelder melder(p.setze());
  Lauf lauf([&](const core::Context& ctx) { return DienstHandler(ctx, prog, quelle, steuer, melder); });
  ASSERT_TRUE(p.warte(SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(p.erster().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));

  // A stop the manager forwards anyway (or one sent before the window closed) is answered, not obeyed.
  size_t vorher = p.anzahl();
  EXPECT_EQ(steuer.Kontrolle(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(steuer.Kontrolle(SERVICE_CONTROL_PAUSE), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(steuer.Kontrolle(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
  // Both answered in order (the refusal and the interrogation report "running"): the stop was decided.
  ASSERT_TRUE(p.warte_anzahl(vorher + 2));
  EXPECT_EQ(p.letzter().dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_TRUE(lauf.Laeuft());

  quelle.frei = true;
  quelle.aenderung.notify();
  ASSERT_TRUE(p.warte(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  steuer.Kontrolle(SERVICE_CONTROL_STOP);
  EXPECT_EQ(lauf.Ende(), 0);
  EXPECT_EQ(prog.Aufrufe(), (std::vector<std::string>{"Start", "VorBeenden stop mit Freigabe", "Stop"}));
  EXPECT_EQ(p.letzter().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
}

TEST(WindowsService, ShutdownAlwaysStopsAndAFailedStopIsServiceSpecific) {
  FakeProgramm prog;
  prog.stop_fehler = true;
  FakeQuelle quelle;
  ScmSteuerquelle steuer;
  Protokoll p;
  ScmMelder melder(p.setze());
  Lauf lauf([&](const core::Context& ctx) { return DienstHandler(ctx, prog, quelle, steuer, melder); });
  ASSERT_TRUE(p.warte(SERVICE_ACCEPT_SHUTDOWN));
  steuer.Kontrolle(SERVICE_CONTROL_SHUTDOWN);
  EXPECT_EQ(lauf.Ende(), kExitStopFehler);
  EXPECT_EQ(prog.Aufrufe(), (std::vector<std::string>{"Start", "VorBeenden herunterfahren", "Stop"}));
}

TEST(WindowsService, WaitingForAControlEndsWithItsContext) {
  ScmSteuerquelle steuer;
  core::Context ctx;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  EXPECT_EQ(steuer.Warten(ctx), std::nullopt);
  t.join();
}

TEST(WindowsService, OnlyTheServiceManagerAsParentMeansService) {
  EXPECT_TRUE(IstScmKind(L"C:\\Windows\\System32\\services.exe"));
  EXPECT_TRUE(IstScmKind(L"C:\\WINDOWS\\system32\\SERVICES.EXE"));
  EXPECT_FALSE(IstScmKind(L"C:\\Windows\\explorer.exe"));
  EXPECT_FALSE(IstScmKind(L"C:\\x\\notservices.exe"));
  EXPECT_FALSE(IstScmKind(L""));
  // Started by the test runner, not by the service manager.
  EXPECT_FALSE(IsService(false));
  EXPECT_TRUE(IsService(true));

  // Outside the service manager the dispatcher cannot run: an error, never an unprotected run.
  FakeProgramm prog;
  FakeQuelle quelle;
  auto r = RunAlsDienst(prog, quelle);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("StartServiceCtrlDispatcher: ")) << r.error().text();
  EXPECT_TRUE(prog.Aufrufe().empty());
}

}  // namespace
}  // namespace tlx::platform

// The tray launcher on Windows. Under Wine: the Run key written and removed by the real reg.exe.
// The sessions are fakes (Wine stubs WTS), and so is PowerShell (Wine has none with CIM):
// WTSQueryUserToken, CreateEnvironmentBlock and CreateProcessAsUserW themselves stay untested here.
#include "platform/windows/tray_begleiter_windows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "core/file.h"
#include "core/process.h"
#include "core/windows/win32.h"

namespace tlx::platform {
namespace {

using core::win32::widen;

// Copies of this executable stand in for trays: started so, they only wait.
[[maybe_unused]] const bool tray_standin = [] {
  if (std::getenv("TLX_TEST_TRAY_WAIT") == nullptr) return false;
  ::Sleep(60000);
  std::exit(0);
  return true;
}();

std::string temp_dir(const std::string& name) {
  char tmp[MAX_PATH];
  std::string d = std::string(tmp, ::GetTempPathA(MAX_PATH, tmp)) + name;
  ::CreateDirectoryA(d.c_str(), nullptr);
  return d;
}

std::wstring run_wert() {
  wchar_t buf[1024];
  DWORD n = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", widen(kRunWert).c_str(),
                     RRF_RT_REG_SZ, nullptr, buf, &n) != ERROR_SUCCESS) {
    return L"<none>";
  }
  return buf;
}

// reg.exe for real; PowerShell answered by the test.
struct Ausfuehrung {
  std::vector<std::vector<std::string>> powershell;
  std::function<core::Result<core::ProcessResult>(const std::string& skript)> ps = [](const std::string&) {
    return core::Result<core::ProcessResult>(core::ProcessResult{0, 0, "0 0\r\n", ""});
  };
  Ausfuehrer runner() {
    return [this](const core::Context& ctx, const core::ProcessSpec& p) -> core::Result<core::ProcessResult> {
      if (p.argv[0] == "powershell.exe") {
        powershell.push_back(p.argv);
        return ps(p.argv.back());
      }
      return core::run_process(ctx, p);
    };
  }
};

TEST(WindowsTray, RunKeyRoundTripThroughRegExe) {
  // A folder with blanks: the value must keep the path whole.
  std::string dir = temp_dir("tlx tray test");
  std::string agent = dir + "\\telvarinox-agent.exe";
  std::string tray = dir + "\\telvarinox-agent-tray.exe";
  ::DeleteFileA(tray.c_str());
  Ausfuehrung a;
  WindowsBegleiter b({.agent_exe = agent, .als_dienst = true, .ausfuehren = a.runner(), .system = {}});

  EXPECT_EQ(b.TrayProgramm(), (std::vector<std::string>{agent, "--tray"}));
  b.EnsureAutostart(core::Context());
  EXPECT_EQ(run_wert(), widen("\"" + agent + "\" --tray"));

  std::ofstream(tray) << "MZ";
  EXPECT_EQ(b.TrayProgramm(), std::vector<std::string>{tray});
  b.EnsureAutostart(core::Context());
  EXPECT_EQ(run_wert(), widen("\"" + tray + "\""));

  b.CleanupAutostart(core::Context());
  EXPECT_EQ(run_wert(), L"<none>");
  ASSERT_EQ(a.powershell.size(), 1u);
  EXPECT_EQ(a.powershell[0][1], "-NoProfile");
  // All sessions: no session filter.
  EXPECT_EQ(a.powershell[0].back().find("SessionId"), std::string::npos) << a.powershell[0].back();
  b.CleanupAutostart(core::Context());  // nothing left to delete: only logged

  // An interactive run leaves the entry alone.
  WindowsBegleiter interaktiv({.agent_exe = agent, .als_dienst = false, .ausfuehren = a.runner(), .system = {}});
  interaktiv.EnsureAutostart(core::Context());
  EXPECT_EQ(run_wert(), L"<none>");
  ::DeleteFileA(tray.c_str());
  ::RemoveDirectoryA(dir.c_str());
}

// A machine of sessions: which have a user token, which are active, who started what.
struct FakeSitzungen {
  DWORD konsole = 0xFFFFFFFF;
  std::vector<WtsSitzung> liste;
  std::vector<DWORD> mit_token;
  std::vector<std::pair<DWORD, std::wstring>> gestartet;
  bool start_fehler = false;

  SitzungsSystem system() {
    return {[this] { return konsole; },
            [this]() -> core::Result<std::vector<WtsSitzung>> { return liste; },
            [this](DWORD s) { return std::find(mit_token.begin(), mit_token.end(), s) != mit_token.end(); },
            [this](DWORD s, const std::wstring& befehl) -> core::Result<DWORD> {
              if (start_fehler) return core::fail("CreateProcessAsUser: Access denied");
              gestartet.emplace_back(s, befehl);
              return 4711 + s;
            },
            {},
            {}};
  }
};

TEST(WindowsTray, StartsInEachActiveUserSessionThatHasNone) {
  const std::string agent = "C:\\Program Files\\telvarinox\\telvarinox-agent.exe";
  const std::wstring konsolen_befehl = L"\"" + widen(agent) + L"\" --tray";
  struct Fall {
    const char* name;
    DWORD konsole;
    std::vector<WtsSitzung> liste;
    std::vector<DWORD> mit_token;
    std::map<DWORD, std::string> zaehlung;  // PowerShell's answer per session
    std::vector<DWORD> erwartet;
    bool fehler;
  };
  const std::vector<Fall> faelle = {
      {"console user", 1, {{0, "Services", 4}, {1, "Console", 0}}, {1}, {}, {1}, false},
      {"remote desktop only",
       0xFFFFFFFF,
       {{0, "Services", 4}, {2, "RDP-Tcp#0", 0}, {3, "RDP-Tcp#1", 4}, {4, "RDP-Tcp#2", 0}},
       {2, 3, 4},
       {},
       {2, 4},
       false},
      {"console and remote, one already has a tray", 1, {{1, "Console", 0}, {5, "RDP-Tcp#3", 0}}, {1, 5},
       {{1, "1 0"}}, {5}, false},
      {"a console tray counts as a tray", 1, {{1, "Console", 0}}, {1}, {{1, "0 2"}}, {}, false},
      {"garbled count: started", 1, {{1, "Console", 0}}, {1}, {{1, "zwei"}}, {1}, false},
      {"active but no user token (a logon screen)", 1, {{1, "Console", 0}}, {}, {}, {}, true},
      {"nobody logged on", 0xFFFFFFFF, {{0, "Services", 4}}, {}, {}, {}, true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    FakeSitzungen s{f.konsole, f.liste, f.mit_token, {}, false};
    Ausfuehrung a;
    a.ps = [&](const std::string& skript) {
      std::string out = "0 0";
      for (const auto& [id, z] : f.zaehlung) {
        if (skript.find("SessionId=" + std::to_string(id) + "'") != std::string::npos) out = z;
      }
      return core::Result<core::ProcessResult>(core::ProcessResult{0, 0, out + "\r\n", ""});
    };
    WindowsBegleiter b({.agent_exe = agent, .als_dienst = true, .ausfuehren = a.runner(), .system = s.system()});
    auto st = b.StartInActiveSessions(core::Context());
    if (f.fehler) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "keine aktive Benutzer-Session gefunden (Konsole + RDP leer)");
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
    std::vector<DWORD> gestartet;
    for (const auto& [id, befehl] : s.gestartet) {
      gestartet.push_back(id);
      EXPECT_EQ(befehl, konsolen_befehl);
    }
    EXPECT_EQ(gestartet, f.erwartet);
  }
}

TEST(WindowsTray, WindowlessTrayReplacesConsoleTraysAndRestartStopsAllFirst) {
  char tmp[MAX_PATH];
  std::string dir = std::string(tmp, ::GetTempPathA(MAX_PATH, tmp));
  std::string agent = dir + "telvarinox-agent.exe";
  std::string tray = dir + kTrayExe;
  std::ofstream(tray) << "MZ";
  FakeSitzungen s{1, {{1, "Console", 0}}, {1}, {}, false};
  Ausfuehrung a;
  std::vector<std::string> skripte;
  a.ps = [&](const std::string& skript) {
    skripte.push_back(skript);
    bool zaehlen = skript.find("Write-Output") != std::string::npos;
    return core::Result<core::ProcessResult>(core::ProcessResult{0, 0, zaehlen ? "0 1" : "", ""});
  };
  WindowsBegleiter b({.agent_exe = agent, .als_dienst = true, .ausfuehren = a.runner(), .system = s.system()});
  ASSERT_TRUE(b.StartInActiveSessions(core::Context()));
  ASSERT_EQ(skripte.size(), 2u);
  EXPECT_NE(skripte[1].find("Stop-Process"), std::string::npos);
  EXPECT_NE(skripte[1].find("-Filter 'SessionId=1'"), std::string::npos) << skripte[1];
  ASSERT_EQ(s.gestartet.size(), 1u);
  EXPECT_EQ(s.gestartet[0].second, L"\"" + widen(tray) + L"\"");

  // Restart: every tray of every session stopped first; its failure stops the restart.
  skripte.clear();
  s.gestartet.clear();
  a.ps = [&](const std::string& skript) -> core::Result<core::ProcessResult> {
    skripte.push_back(skript);
    return core::ProcessResult{1, 0, "", "Access denied"};
  };
  auto st = b.NeuStarten(core::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Symbol-Prozesse beenden: powershell: exit status 1 (Access denied)");
  EXPECT_TRUE(s.gestartet.empty());

  a.ps = [](const std::string&) -> core::Result<core::ProcessResult> {
    return core::fail(core::Error("process timed out after 8s", core::ErrorKind::timeout));
  };
  EXPECT_EQ(b.LaufendeTrays(core::Context(), 1), (std::pair<int, int>{0, 0}));
  st = b.TraysBeenden(core::Context(), 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "powershell timeout nach 15s");

  s.start_fehler = true;
  a.ps = [](const std::string&) { return core::Result<core::ProcessResult>(core::ProcessResult{0, 0, "0 0", ""}); };
  st = b.StartInActiveSessions(core::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "CreateProcessAsUser: Access denied");
  ::DeleteFileA(tray.c_str());
}

// Wine has no PowerShell: the trays are counted from the process list the agent reads itself,
// so that a tray is not started every minute however many run, and stopped through it.
TEST(WindowsTray, WithoutPowerShellTheProcessListCountsAndStops) {
  std::string dir = temp_dir("tlx tray list");
  std::vector<std::pair<std::string, std::vector<std::string>>> progs = {
      {kTrayExe, {}}, {kAgentExe, {"--tray"}}, {kAgentExe, {"--service"}}};
  std::vector<pid_t> pids;
  for (size_t i = 0; i < progs.size(); ++i) {
    std::string sub = dir + "\\" + std::to_string(i);
    ::CreateDirectoryA(sub.c_str(), nullptr);
    std::string exe = sub + "\\" + progs[i].first;
    ASSERT_TRUE(::CopyFileW(widen(core::executable_path()).c_str(), widen(exe).c_str(), FALSE));
    core::ProcessSpec p{.argv = {exe}, .env_add = {{"TLX_TEST_TRAY_WAIT", "1"}}};
    p.argv.insert(p.argv.end(), progs[i].second.begin(), progs[i].second.end());
    auto pid = core::start_detached(p);
    ASSERT_TRUE(pid) << pid.error().text();
    pids.push_back(*pid);
  }
  DWORD sitzung = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(static_cast<DWORD>(pids[0]), &sitzung));

  Ausfuehrung a;
  a.ps = [](const std::string&) -> core::Result<core::ProcessResult> {
    return core::fail(core::Error("start powershell.exe: No such file or directory", core::ErrorKind::not_found));
  };
  WindowsBegleiter b({.agent_exe = dir + "\\telvarinox-agent.exe", .als_dienst = true, .ausfuehren = a.runner()});
  std::pair<int, int> n{0, 0};
  for (int i = 0; i < 50 && n != std::pair<int, int>{1, 1}; ++i) {
    n = b.LaufendeTrays(core::Context(), sitzung);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(n, (std::pair<int, int>{1, 1}));
  EXPECT_EQ(b.LaufendeTrays(core::Context(), sitzung + 1), (std::pair<int, int>{0, 0}));
  // An empty stand-in of PowerShell (Wine's): its empty answer counts as none.
  Ausfuehrung leer;
  WindowsBegleiter b2({.agent_exe = dir + "\\telvarinox-agent.exe", .als_dienst = true, .ausfuehren = leer.runner()});
  leer.ps = [](const std::string&) { return core::Result<core::ProcessResult>(core::ProcessResult{0, 0, "", ""}); };
  EXPECT_EQ(b2.LaufendeTrays(core::Context(), sitzung), (std::pair<int, int>{1, 1}));

  ASSERT_TRUE(b.TraysBeenden(core::Context(), kAlleSitzungen));
  for (size_t i = 0; i < pids.size(); ++i) {
    core::win32::Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pids[i])));
    bool ended = !h.valid() || ::WaitForSingleObject(h.get(), 5000) == WAIT_OBJECT_0;
    EXPECT_EQ(ended, i < 2) << progs[i].first;
    if (h.valid()) ::TerminateProcess(h.get(), 1);
  }
  EXPECT_EQ(b.LaufendeTrays(core::Context(), sitzung), (std::pair<int, int>{0, 0}));
}

}  // namespace
}  // namespace tlx::platform

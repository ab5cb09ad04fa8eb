// The updater's Windows steps under Wine: a running executable renamed aside and back, a backup
// that resists deletion scheduled for the next reboot, the restart through sc.exe and the
// release signature check. takeown, icacls, sc.exe and the detached helper go through recording
// runners: nothing here touches a system folder or a real service.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/digest.h"
#include "core/strings.h"
#include "core/file.h"
#include "core/windows/win32.h"
#include "support/log_capture.h"
#include "updater/apply.h"
#include "updater/authenticode.h"
#include "updater/dateien.h"

namespace tlx::updater {
namespace {

using core::win32::Handle;
using core::win32::widen;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* kKindEreignis = "TLX_UPDATER_TEST_KIND";
const std::string kTestdata = TLX_SIGNATURE_TESTDATA;

std::string lesen(const std::string& pfad) {
  auto inhalt = core::read_file(pfad);
  return inhalt ? *inhalt : std::string("<unreadable>");
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The child: this test executable started from a copy; it holds its image until told to end.
TEST(WindowsUpdaterKind, LaeuftBisZumEnde) {
  const char* name = std::getenv(kKindEreignis);
  if (name == nullptr) GTEST_SKIP() << "only as the running executable of WindowsUpdater tests";
  Handle bereit(::OpenEventA(EVENT_MODIFY_STATE, FALSE, (std::string(name) + "-bereit").c_str()));
  Handle ende(::OpenEventA(SYNCHRONIZE, FALSE, (std::string(name) + "-ende").c_str()));
  ASSERT_TRUE(bereit.valid() && ende.valid());
  ::SetEvent(bereit.get());
  ::WaitForSingleObject(ende.get(), 120000);
}

class WindowsUpdater : public ::testing::Test {
 protected:
  std::string dir;
  std::string agent;

  void SetUp() override {
    char tmp[MAX_PATH];
    dir = std::string(tmp, ::GetTempPathA(MAX_PATH, tmp)) + "tlx-upd-" + std::to_string(::GetCurrentProcessId()) +
          "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::CreateDirectoryA(dir.c_str(), nullptr);
    agent = dir + "\\telvarinox-agent.exe";
  }
  void TearDown() override {
    laufendBeenden();
    for (const auto& n : ordnerInhalt(dir)) ::DeleteFileA((dir + "\\" + n).c_str());
    ::RemoveDirectoryA(dir.c_str());
  }

  // Starts a copy of this test executable as agent and waits until it runs.
  void laufendStarten() {
    std::wstring selbst(32768, L'\0');
    selbst.resize(::GetModuleFileNameW(nullptr, selbst.data(), static_cast<DWORD>(selbst.size())));
    ASSERT_TRUE(::CopyFileW(selbst.c_str(), widen(agent).c_str(), FALSE));
    std::string name = "tlx-upd-kind-" + std::to_string(::GetCurrentProcessId());
    bereit_.reset(::CreateEventA(nullptr, TRUE, FALSE, (name + "-bereit").c_str()));
    ende_.reset(::CreateEventA(nullptr, TRUE, FALSE, (name + "-ende").c_str()));
    ::SetEnvironmentVariableA(kKindEreignis, name.c_str());
    std::wstring cmd = L"\"" + widen(agent) + L"\" --gtest_filter=WindowsUpdaterKind.*";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi);
    ::SetEnvironmentVariableA(kKindEreignis, nullptr);
    ASSERT_TRUE(ok);
    ::CloseHandle(pi.hThread);
    kind_.reset(pi.hProcess);
    HANDLE warte[2] = {bereit_.get(), kind_.get()};
    ASSERT_EQ(::WaitForMultipleObjects(2, warte, FALSE, 60000), WAIT_OBJECT_0) << "the copy did not start";
  }
  void laufendBeenden() {
    if (!kind_.valid()) return;
    ::SetEvent(ende_.get());
    ::WaitForSingleObject(kind_.get(), 60000);
    kind_.reset();
  }

  Handle bereit_, ende_, kind_;
};

TEST_F(WindowsUpdater, RunningExecutableIsRenamedAsideAndBack) {
  laufendStarten();
  const std::string alt = lesen(agent);
  // Why the swap renames: the running image cannot be overwritten under its name.
  ASSERT_TRUE(core::write_file(dir + "\\probe.exe", "x", 0644));
  EXPECT_FALSE(::MoveFileExW(widen(dir + "\\probe.exe").c_str(), widen(agent).c_str(), MOVEFILE_REPLACE_EXISTING));

  ASSERT_TRUE(core::write_file(dir + "\\neu.exe", "new build", 0644));
  auto sicherung = replaceBinary(agent, dir + "\\neu.exe");
  ASSERT_TRUE(sicherung) << sicherung.error().text();
  EXPECT_EQ(*sicherung, agent + ".old");
  EXPECT_EQ(lesen(agent), "new build");
  EXPECT_EQ(lesen(*sicherung), alt);
  EXPECT_FALSE(vorhanden(dir + "\\neu.exe"));

  // A second swap while the first backup still runs: that backup cannot go, a fresh name is used.
  ASSERT_TRUE(core::write_file(dir + "\\neu2.exe", "newer build", 0644));
  auto zweite = replaceBinary(agent, dir + "\\neu2.exe");
  ASSERT_TRUE(zweite) << zweite.error().text();
  EXPECT_THAT(*zweite, StartsWith(agent + ".old."));
  EXPECT_EQ(lesen(agent + ".old"), alt);

  // The new file does not start: the running backup goes back under the name.
  ASSERT_TRUE(restoreBackup(agent, *sicherung));
  EXPECT_EQ(lesen(agent), alt);
  EXPECT_FALSE(vorhanden(*sicherung));
  // Resolving the path keeps it (no links here), in the system's own spelling.
  EXPECT_EQ(core::to_lower(aufgeloest(agent)), core::to_lower(agent));
}

// The value Wine keeps for MoveFileEx delay-until-reboot: pairs of names, the second empty for a deletion.
std::vector<std::string> nachDemNeustart() {
  std::vector<std::string> out;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
    return out;
  }
  DWORD typ = 0, groesse = 0;
  if (::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &typ, nullptr, &groesse) == ERROR_SUCCESS) {
    std::wstring wert(groesse / sizeof(wchar_t), L'\0');
    ::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &typ, reinterpret_cast<BYTE*>(wert.data()),
                       &groesse);
    // Split by the value's size: an empty target is an empty string, not the list's end.
    for (size_t pos = 0; pos < wert.size();) {
      size_t ende = wert.find(L'\0', pos);
      if (ende == std::wstring::npos) ende = wert.size();
      out.push_back(core::win32::narrow(std::wstring_view(wert).substr(pos, ende - pos)));
      pos = ende + 1;
    }
  }
  ::RegCloseKey(key);
  return out;
}

TEST_F(WindowsUpdater, RunningBackupIsTakenOverThenDeletedAtReboot) {
  laufendStarten();
  ASSERT_TRUE(core::write_file(dir + "\\neu.exe", "new build", 0644));
  ASSERT_TRUE(replaceBinary(agent, dir + "\\neu.exe"));
  ASSERT_TRUE(core::write_file(agent + ".old.broken.17", "x", 0644));
  ASSERT_TRUE(core::write_file(dir + "\\telvarinox-agent.exe.new", "x", 0644));

  std::vector<std::string> gelaufen;
  Ausfuehrer aufzeichnen = [&](const core::Context&, const core::ProcessSpec& spec) -> core::Result<core::ProcessResult> {
    gelaufen.push_back(joined(spec.argv));
    core::ProcessResult r;
    r.exit_code = 1;  // as where the agent's account may not take the file over
    r.out = "ERROR: access denied";
    return r;
  };
  testsupport::LogCapture logs;
  sicherungenEntfernen(agent, aufzeichnen);

  // The plain backup went at once; the running one resisted and was handed to the next reboot.
  EXPECT_FALSE(vorhanden(agent + ".old.broken.17"));
  EXPECT_TRUE(vorhanden(agent + ".old"));
  EXPECT_TRUE(vorhanden(dir + "\\telvarinox-agent.exe.new"));
  const std::string alt = agent + ".old";
  EXPECT_EQ(gelaufen, (std::vector<std::string>{"takeown /f " + alt,
                                                "icacls " + alt + " /grant *S-1-5-18:F /grant *S-1-5-32-544:F"}));
  EXPECT_EQ(logs.attr("cleanup: takeown fehlgeschlagen", "out"), "ERROR: access denied");
  EXPECT_EQ(logs.attr("cleanup: Datei fuer Loeschung beim naechsten Reboot vorgemerkt", "path"), alt);
  auto liste = nachDemNeustart();
  auto it = std::find_if(liste.begin(), liste.end(), [&](const std::string& s) {
    return core::to_lower(s).ends_with(core::to_lower(alt.substr(2)));  // "\??\C:\..." or the like
  });
  ASSERT_NE(it, liste.end()) << "not in PendingFileRenameOperations: " << joined(liste);
  ASSERT_NE(it + 1, liste.end());
  EXPECT_EQ(*(it + 1), "") << "a deletion, not a rename";
}

TEST_F(WindowsUpdater, ServiceIsRestartedByADetachedHelperThroughScExe) {
  struct Fall {
    const char* name;
    std::string exe;
    std::vector<std::string> dienste;  // what sc.exe query knows
    bool als_dienst;
    bool helfer_scheitert;
    std::vector<std::string> schritte;
  };
  const std::string foo = dir + "\\foo.exe";
  const std::string helfer = "cmd.exe /C start /B cmd.exe /C ping -n 4 127.0.0.1 >nul & sc.exe stop foo & "
                             "ping -n 6 127.0.0.1 >nul & sc.exe start foo & ping -n 11 127.0.0.1 >nul & sc.exe start foo";
  const std::vector<Fall> faelle = {
      {"service named after the file", foo, {"foo"}, true, false,
       {"run sc.exe query telvarinox-agent", "run sc.exe query foo", "detach " + helfer, "exit 0"}},
      {"the agent's own service", agent, {"telvarinox-agent"}, true, false,
       {"run sc.exe query telvarinox-agent",
        "detach cmd.exe /C start /B cmd.exe /C ping -n 4 127.0.0.1 >nul & sc.exe stop telvarinox-agent & "
        "ping -n 6 127.0.0.1 >nul & sc.exe start telvarinox-agent & ping -n 11 127.0.0.1 >nul & "
        "sc.exe start telvarinox-agent",
        "exit 0"}},
      {"no service installed", foo, {}, true, false,
       {"run sc.exe query telvarinox-agent", "run sc.exe query foo", "detach " + foo + " --a b c", "exit 0"}},
      {"helper does not start", foo, {"foo"}, true, true,
       {"run sc.exe query telvarinox-agent", "run sc.exe query foo", "detach " + helfer, "detach " + foo + " --a b c",
        "exit 0"}},
      {"console run", foo, {"foo"}, false, false, {"detach " + foo + " --a b c", "exit 0"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> schritte;
    std::string cwd;
    Updater u("http://127.0.0.1:1", "1.0.0.392", "2026-10-26T01:56:43Z", {});
    u.SetAlsDienst(f.als_dienst);
    u.eigeneArgumente = [] { return std::vector<std::string>{"--a", "b c"}; };
    u.ausfuehren = [&](const core::Context&, const core::ProcessSpec& spec) -> core::Result<core::ProcessResult> {
      schritte.push_back("run " + joined(spec.argv));
      core::ProcessResult r;
      bool bekannt = spec.argv.size() == 3 && std::count(f.dienste.begin(), f.dienste.end(), spec.argv[2]) > 0;
      r.exit_code = bekannt ? 0 : 1060;  // ERROR_SERVICE_DOES_NOT_EXIST
      return r;
    };
    u.abkoppeln = [&](const core::ProcessSpec& spec) -> core::Result<pid_t> {
      schritte.push_back("detach " + joined(spec.argv));
      cwd = spec.cwd;
      if (f.helfer_scheitert && spec.argv[0] == "cmd.exe") return core::fail("start cmd.exe: Access is denied.");
      return 77;
    };
    u.beenden = [&](int code) { schritte.push_back("exit " + std::to_string(code)); };
    u.triggerRestart(f.exe);
    EXPECT_EQ(schritte, f.schritte);
    if (schritte.size() >= 2 && schritte[schritte.size() - 2].starts_with("detach " + f.exe)) {
      EXPECT_EQ(cwd, dir);
    }
  }

  // Without a recorded argument list the successor gets this process's own arguments.
  Updater u("http://127.0.0.1:1", "1.0.0.392", "2026-10-26T01:56:43Z", {});
  std::vector<std::string> argv;
  u.abkoppeln = [&](const core::ProcessSpec& spec) -> core::Result<pid_t> {
    argv = spec.argv;
    return 77;
  };
  ASSERT_TRUE(u.respawnDetached(foo));
  std::vector<std::string> erwartet{foo};
  auto eigene = ::testing::internal::GetArgvs();
  erwartet.insert(erwartet.end(), eigene.begin() + 1, eigene.end());
  EXPECT_EQ(argv, erwartet);
}

TEST(WindowsUpdaterSignatur, WindowsVerdictThenSignerOrganisation) {
  const std::string org = "Telvarinox Test Code Signing Org";
  auto ohne = defaultReleaseSignatureCheck()(kTestdata + "/unsigned.exe");
  ASSERT_FALSE(ohne);
  EXPECT_THAT(ohne.error().text(), StartsWith("Windows-Signatur der neuen Datei ungueltig: "));

  // Wine trusts the self-signed fixture; the organisation decides then. A build without one
  // refuses every release.
  auto signiert = defaultReleaseSignatureCheck()(kTestdata + "/signed.exe");
  if (expectedSignerOrg() == org) {
    EXPECT_TRUE(signiert) << signiert.error().text();
  } else {
    ASSERT_FALSE(signiert);
    EXPECT_THAT(signiert.error().text(), StartsWith("Windows-Signatur der neuen Datei: "));
  }
  EXPECT_TRUE(checkSignerOrg(kTestdata + "/signed.exe", org));
  auto fremd = checkSignerOrg(kTestdata + "/signed.exe", "Someone Else GmbH");
  ASSERT_FALSE(fremd);
  EXPECT_THAT(fremd.error().text(), StartsWith("signiert von \""));
  EXPECT_THAT(fremd.error().text(), HasSubstr("O=Telvarinox Test Code Signing Org"));
  EXPECT_THAT(fremd.error().text(), HasSubstr("\" statt \"Someone Else GmbH\""));
  EXPECT_EQ(checkSignerOrg(kTestdata + "/unsigned.exe", org).error().text(), "Programm ist nicht signiert");

  // The digest of the downloaded file is read through the same Windows file access.
  std::string digest = core::sha256_hex(lesen(kTestdata + "/signed.exe"));
  EXPECT_TRUE(verifySHA256(kTestdata + "/signed.exe", "sha256:" + core::to_upper(digest)));
  EXPECT_THAT(verifySHA256(kTestdata + "/signed.exe", std::string(64, '0')).error().text(),
              StartsWith("checksum mismatch: expected=000"));
}

}  // namespace
}  // namespace tlx::updater

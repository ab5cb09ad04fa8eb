// The module's Windows side under Wine. Wine has no PowerShell: this executable stands in for it
// (TLX_TEST_POWERSHELL), replaying recorded script output through the real process runner and
// writing down the arguments as a Windows program reads them back.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <mutex>

#include "core/file.h"
#include "core/windows/win32.h"
#include "modules/system_updates/system_updates.h"

namespace tlx::modules::system_updates {
namespace {

using namespace std::chrono_literals;

// Before main in the stand-in: appends its argv (each followed by "\n--\n", the call by
// "\n==\n") to argv.txt, then writes the recorded output and standard error byte for byte and
// ends with the recorded exit code.
[[maybe_unused]] const bool stand_in = [] {
  // The variable is set just for the child that optionen() launches. Without it the initializer
  // returns false and the executable goes on to run its tests as usual.
  const char* dir = std::getenv("TLX_TEST_POWERSHELL");
  if (dir == nullptr) return false;
  std::string d = dir;
  int argc = 0;
  // CommandLineToArgvW splits the raw command line by the Windows quoting rules, so a mistake in
  // how the runner quotes an argument shows up as a different list in argv.txt.
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  // The old content is read first and written back with the new call, so argv.txt gathers
  // successive calls in order. This needs calls that do not overlap.
  std::string args = core::read_file(d + "\\argv.txt").value_or("");
  // Index 0 is the program itself and is left out. A call with a and b is stored as
  // "a\n--\nb\n--\n", followed by the mark that ends the call.
  for (int i = 1; i < argc; ++i) args += core::win32::narrow(argv[i]) + "\n--\n";
  (void)core::write_file(d + "\\argv.txt", args + "\n==\n", 0600);
  // Binary mode keeps the recorded CR LF as it is; text mode would turn "\r\n" into "\r\r\n".
  // Standard output is written in full before standard error.
  for (auto [f, name] : {std::pair{stdout, "out.txt"}, {stderr, "err.txt"}}) {
    _setmode(_fileno(f), _O_BINARY);
    auto text = core::read_file(d + "\\" + name).value_or("");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  }
  // Exiting inside a static initializer means main and the tests never run in the child. A missing
  // code.txt counts as exit code 0.
  std::exit(std::atoi(core::read_file(d + "\\code.txt").value_or("0").c_str()));
}();

// Owns a directory for the lifetime of the object. Destroying a copy would delete the directory
// under the original, so use one object per directory and let it outlive whatever still works with
// its files.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    // The process id keeps test processes running side by side apart, the counter keeps several
    // objects within one process apart.
    path_ = (std::filesystem::temp_directory_path() /
             ("tlx-sysupd-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++n)))
                .string();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return core::join_path(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects what a module sends. The function from send() holds a pointer to this object, so it
// must outlive the module. The lock covers appending; the tests read liste without it, after the
// work has ended or the module has stopped.
struct Gesendet {
  std::mutex m;
  std::vector<std::pair<std::string, core::ojson>> liste;
  SendFunc send() {
    return [this](const std::string& t, const core::ojson& p) {
      std::lock_guard lk(m);
      liste.emplace_back(t, p);
    };
  }
};

// The real runner, with this executable as powershell.exe replaying a recording.
struct Aufnahme {
  TempDir dir;
  // Sets what the following calls replay; the same recording serves them all until it is
  // overwritten. A failed ASSERT here leaves this function but not the calling test.
  void spielen(const std::string& out, int code = 0, const std::string& err = "") {
    ASSERT_TRUE(core::write_file(dir.file("out.txt"), out, 0600));
    ASSERT_TRUE(core::write_file(dir.file("err.txt"), err, 0600));
    ASSERT_TRUE(core::write_file(dir.file("code.txt"), std::to_string(code), 0600));
  }
  // The state file lies in the temporary directory too, so recordings do not see each other's
  // state, while two modules made from the same options share it.
  Optionen optionen() {
    Optionen o;
    o.powershell = core::executable_path();
    o.zustandPfad = dir.file("os-update-state.json");
    o.ausf = [d = dir.path()](const core::Context& ctx, const std::string& p, const std::vector<std::string>& a,
                              const std::vector<std::string>& e, const ZeilenHandler& z) {
      auto env = e;
      env.push_back("TLX_TEST_POWERSHELL=" + d);
      return prozessAusfuehren(ctx, p, a, env, z);
    };
    return o;
  }
  // The arguments of each call so far.
  std::vector<std::vector<std::string>> aufrufe() {
    auto text = core::read_file(dir.file("argv.txt")).value_or("");
    // Starts with one open call, and each end mark opens another. One too many is left at the end,
    // which pop_back removes; an empty or missing file thus gives no calls.
    std::vector<std::vector<std::string>> out(1);
    for (size_t i = 0; i < text.size();) {
      // The end mark is looked for before an argument is read, otherwise it would become part of
      // the next call's first argument. Arguments must not contain either separator themselves.
      if (text.compare(i, 4, "\n==\n") == 0) {
        out.emplace_back();
        i += 4;
        continue;
      }
      auto e = text.find("\n--\n", i);
      // Text without a closing separator is an unfinished call. It stays in the last entry, which
      // is dropped below.
      if (e == std::string::npos) break;
      out.back().push_back(text.substr(i, e - i));
      i = e + 4;
    }
    out.pop_back();
    return out;
  }
};

TEST(WindowsSystem, PlatformNameProgramsAndBootTime) {
  Optionen o;
  EXPECT_EQ(o.goos, "windows");
  // Ignores case, since the spelling of the system directory can differ. The length check comes
  // first because the subtraction would wrap around for a string shorter than the tail.
  auto endet = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && _stricmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
  };
  EXPECT_TRUE(endet(o.powershell, "\\system32\\WindowsPowerShell\\v1.0\\powershell.exe")) << o.powershell;
  EXPECT_TRUE(endet(o.shutdown, "\\system32\\shutdown.exe")) << o.shutdown;
  EXPECT_EQ(o.powershell.find(':'), 1u) << "an absolute path: " << o.powershell;

  auto boot = hostBootZeit();
  ASSERT_TRUE(boot) << boot.error().text();
  auto jetzt = core::system_clock().now();
  // The bounds are wide on purpose: they catch a wrong unit or epoch without depending on how long
  // the machine has been up.
  EXPECT_LE(*boot, jetzt);
  EXPECT_GT(*boot, jetzt - std::chrono::hours(24 * 365));
}

// The search: the script reaches the program as one argument, untouched, and the recorded
// output (CR LF lines, as PowerShell writes them) is read as the protocol says.
TEST(WindowsSearch, ScriptArgumentsAndRecordedOutputThroughTheRealRunner) {
  // err is the recorded standard error, fehler the expected error text. An empty fehler means
  // success, and then updates holds the expected JSON.
  struct Fall {
    std::string name, out;
    int code;
    std::string err, fehler;
    std::string updates;
  };
  // An empty or null severity is left out of the result, and a single object counts as a list of
  // one. Of "KB1,KB2 & calc,KBx,KB3" just KB1 and KB3 remain. An ##error line takes precedence
  // over the exit code; without one, exit code 3 is reported with the standard error text, its
  // line end trimmed.
  std::vector<Fall> faelle = {
      {"two updates",
       "Windows PowerShell\r\n##updates [{\"title\":\"2026-12 Kumulatives Update f\xc3\xbcr Windows 11 (KB5048685)\",\"kb\":"
       "\"KB5048685\",\"severity\":\"Critical\"},{\"title\":\"Defender\",\"kb\":\"KB2267602,KB4052623\",\"severity\":\"\"}]\r\n",
       0, "", "",
       R"J([{"title":"2026-12 Kumulatives Update für Windows 11 (KB5048685)","kb":"KB5048685","severity":"Critical"},{"title":"Defender","kb":"KB2267602,KB4052623"}])J"},
      {"none", "##updates []\r\n", 0, "", "", "[]"},
      {"one as an object", "##updates {\"title\":\"A\",\"kb\":\"KB1\",\"severity\":null}\r\n", 0, "", "",
       R"([{"title":"A","kb":"KB1"}])"},
      {"kb numbers are checked", "##updates [{\"title\":\"A\",\"kb\":\"KB1,KB2 & calc,KBx,KB3\"}]\r\n", 0, "", "",
       R"([{"title":"A","kb":"KB1,KB3"}])"},
      {"exception", "##error Ausnahme von HRESULT: 0x8024402C\r\n", 1, "",
       "E-AP-34065: Windows-Update-Suche fehlgeschlagen: Ausnahme von HRESULT: 0x8024402C", ""},
      {"exit code", "", 3, "Zugriff verweigert\r\n", "E-AP-34065: Windows-Update-Suche endete mit Exit-Code 3: Zugriff verweigert", ""},
      {"no marker line", "hello\r\n", 0, "", "E-AP-34065: Windows-Update-Suche lieferte keine Ergebniszeile", ""},
  };
  for (auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // A new recording per case, so argv.txt holds this case's call alone.
    Aufnahme a;
    a.spielen(f.out, f.code, f.err);
    auto m = New(a.optionen());
    auto r = m->checkOSUpdates(core::Context::background());
    if (f.fehler.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->OS, "windows");
      // Comparing the dumped text also pins the field order and the fields that are left out.
      EXPECT_EQ(core::ojson(r->Updates).dump(), f.updates);
      EXPECT_EQ(r->Count, static_cast<int>(r->Updates.size()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), f.fehler);
    }
    // Exactly one call is expected, with the script as the last argument. This is checked for the
    // failing cases as well.
    auto want = kPowershellArgs;
    want.emplace_back(kSuchSkript);
    EXPECT_EQ(a.aufrufe(), std::vector<std::vector<std::string>>{want});
  }
}

TEST(WindowsSearch, MissingPowershellIsAClearError) {
  Aufnahme a;
  auto o = a.optionen();
  // Nothing creates this file in the temporary directory, so starting the process fails before any
  // output exists.
  o.powershell = a.dir.file("powershell.exe");
  auto r = New(o)->checkOSUpdates(core::Context::background());
  ASSERT_FALSE(r);
  // rfind from position 0 is a prefix test; the rest of the text is the reason for the failed
  // start and is not fixed here.
  EXPECT_EQ(r.error().text().rfind("E-AP-34065: Windows-Update-Suche konnte nicht gestartet werden: ", 0), 0u)
      << r.error().text();
}

// A whole run: progress lines reach the platform as they come, the result line counts, the
// restart flag is kept, and a reboot goes through the injected runner with shutdown.exe.
TEST(WindowsRun, ProgressResultAndRebootThroughTheRunner) {
  Aufnahme a;
  // Codes 2 and 3 count as installed and 4 as failed, which gives 2, 1 and "partial". The line
  // "kaputt" is no JSON and must be skipped without ending the run. The search that follows
  // replays this same text, which has no ##updates line.
  a.spielen(
      "##progress {\"phase\":\"suche\",\"message\":\"Suche nach ausstehenden Updates\"}\r\n"
      "##progress {\"phase\":\"download\",\"message\":\"Lade 3 Update(s) herunter\"}\r\n"
      "##progress kaputt\r\n"
      "##progress {\"phase\":\"installation\",\"message\":\"Installiere 2 Update(s)\"}\r\n"
      "##progress {\"phase\":\"abschluss\",\"message\":\"Installation beendet\"}\r\n"
      "##result {\"rebootRequired\":true,\"updates\":[{\"title\":\"C\",\"kb\":\"KB3\",\"phase\":\"download\","
      "\"resultCode\":4,\"hresult\":\"0x80240022\"},{\"title\":\"A\",\"kb\":\"KB1\",\"phase\":\"installation\","
      "\"resultCode\":2,\"hresult\":\"0x00000000\"},{\"title\":\"B\",\"kb\":\"\",\"phase\":\"installation\","
      "\"resultCode\":3,\"hresult\":\"0x00000000\"}]}\r\n");
  auto o = a.optionen();
  std::vector<std::pair<std::string, std::vector<std::string>>> neustarts;
  // A copy of the real runner, taken before o.ausf is replaced; calling o.ausf from inside the new
  // function would call itself.
  auto echt = o.ausf;
  // Captures o and neustarts by reference, so both must outlive the modules. Calls for
  // shutdown.exe are noted and answered as a success, which keeps the test from restarting the
  // machine.
  o.ausf = [&, echt](const core::Context& ctx, const std::string& p, const std::vector<std::string>& args,
                     const std::vector<std::string>& e, const ZeilenHandler& z) {
    if (p == o.shutdown) {
      neustarts.emplace_back(p, args);
      return AusfuehrErgebnis{0, "", std::nullopt};
    }
    return echt(ctx, p, args, e, z);
  };
  Gesendet g;
  auto m = New(o);
  // Set before Start, so that no message is missed.
  m->SetSendFunc(g.send());
  ASSERT_TRUE(m->Start(core::Context::background()));
  ASSERT_TRUE(m->startInstall("manuell"));
  // Waits for the background work, up to 60 seconds. Reading g.liste and argv.txt below relies on
  // it having ended.
  ASSERT_TRUE(m->warteAufLaufende(60s));

  std::vector<std::string> phasen;
  core::ojson ergebnis;
  for (auto& [t, p] : g.liste) {
    if (t == "os_update_progress") phasen.push_back(p["phase"].get<std::string>());
    // Keeps the first result, so a later message of the same type cannot replace the one of the
    // run.
    if (t == "os_updates_result" && ergebnis.is_null()) ergebnis = p;
  }
  EXPECT_EQ(phasen, (std::vector<std::string>{"suche", "download", "installation", "abschluss"}));
  ASSERT_TRUE(ergebnis.is_object());
  EXPECT_EQ(ergebnis["os"], "windows");
  EXPECT_EQ(ergebnis["outcome"], "partial");
  EXPECT_EQ(ergebnis["installed"], 2);
  EXPECT_EQ(ergebnis["failed"], 1);
  EXPECT_EQ(ergebnis["rebootRequired"], true);
  // The updates keep the script's order: index 0 is C with code 4, index 2 is B with code 3. B's
  // empty kb is left out of the message.
  EXPECT_EQ(ergebnis["updates"][0]["message"], "fehlgeschlagen");
  EXPECT_EQ(ergebnis["updates"][2]["message"], "installiert mit Fehlern");
  EXPECT_FALSE(ergebnis["updates"][2].contains("kb"));
  // The run, then the fresh search that follows it.
  auto lauf = kPowershellArgs, suche = kPowershellArgs;
  lauf.emplace_back(kInstallSkript);
  suche.emplace_back(kSuchSkript);
  EXPECT_EQ(a.aufrufe(), (std::vector<std::vector<std::string>>{lauf, suche}));
  EXPECT_TRUE(neustarts.empty());  // a manual run never reboots by itself

  auto r = m->HandleCommand(core::Context::background(), {"reboot_host", R"({"reason":"Wartung"})"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(neustarts.size(), 1u);
  // The text after /c must stay one argument despite its spaces. The reason from the command's
  // JSON ends up inside the brackets.
  EXPECT_EQ(neustarts[0].second, (std::vector<std::string>{"/r", "/t", "20", "/c",
                                                           "telvarinox-agent: Neustart nach OS-Updates (manuell: Wartung)"}));
  m->Stop(core::Context::background());

  // The next start: the host did not restart since (GetTickCount64 says so).
  Gesendet g2;
  // Built from the same options, so it reads the state file the first module left behind. The
  // first one is stopped before this.
  auto m2 = New(o);
  m2->SetSendFunc(g2.send());
  ASSERT_TRUE(m2->Start(core::Context::background()));
  m2->doCheckAndSend(core::Context::background());
  m2->Stop(core::Context::background());
  // Stays null if no reboot result was sent, which the is_object check then reports.
  core::ojson neustart;
  for (auto& [t, p] : g2.liste) {
    if (t == "os_update_reboot_result") neustart = p;
  }
  ASSERT_TRUE(neustart.is_object());
  EXPECT_EQ(neustart["ok"], false);
  EXPECT_NE(neustart["error"].get<std::string>().find("Rechner wurde nicht neu gestartet"), std::string::npos);
}

TEST(WindowsRun, FailuresOfTheScript) {
  // fehler is just the beginning of the expected text, because a JSON parser's message may follow
  // it.
  struct Fall {
    std::string out;
    int code;
    std::string err, fehler;
  };
  // The three ways to fail: a result line carrying an error, a result line that is no valid JSON,
  // and no result line at all, where the exit code and standard error have to explain it.
  std::vector<Fall> faelle = {
      {"##progress {\"phase\":\"suche\",\"message\":\"x\"}\r\n##result {\"error\":\"Der Vorgang wurde abgebrochen\"}\r\n", 1,
       "", "E-AP-34062: Der Vorgang wurde abgebrochen"},
      {"##result {nope\r\n", 0, "", "E-AP-34062: Ergebnis des Windows-Update-Laufs unlesbar: "},
      {"", 1, "Bei der Ausfuehrung ist ein Fehler aufgetreten\r\n",
       "E-AP-34062: Windows-Update-Lauf ohne Ergebniszeile beendet (Exit-Code 1): Bei der Ausfuehrung ist ein Fehler aufgetreten"},
  };
  for (auto& f : faelle) {
    SCOPED_TRACE(f.fehler);
    Aufnahme a;
    a.spielen(f.out, f.code, f.err);
    // Called directly, without Start or a send function; the progress callback ignores what it
    // gets.
    auto r = New(a.optionen())->installiereUpdates(core::Context::background(), [](auto&, auto&) {});
    EXPECT_EQ(r.Error.substr(0, f.fehler.size()), f.fehler);
    EXPECT_EQ(r.Outcome, "failed");
  }
}

// Windows has no IANA database: the built-in copy gives the same windows as on Linux.
TEST(WindowsZeitzonen, WindowsInZonesAwayFromUtc) {
  // value() throws on a malformed time, so a typo in the table fails the test and is not taken for
  // a missing match.
  auto utc = [](const char* s) { return core::parse_rfc3339(s).value(); };
  // day counts from 1 for Monday to 7 for Sunday and is the local day on which the window opens;
  // dauer is in minutes. start is the opening time in UTC that Trifft should return.
  struct Fall {
    std::string tz, time;
    int day, dauer;
    const char* jetzt;
    const char* start;  // nullptr: no match
  };
  // The start belongs to the window, the end does not. Local days can differ from UTC ones:
  // Wednesday 03:00 in Sydney is Tuesday 16:00 UTC in January and 17:00 in July. Kolkata and
  // Kathmandu cover offsets of 5:30 and 5:45 hours, and US/Eastern must give the same as
  // America/New_York.
  std::vector<Fall> faelle = {
      // Monday 23:00 Berlin for 180 minutes: Tuesday 01:30 belongs to it, 02:00 and Monday 22:59 do not.
      {"Europe/Berlin", "23:00", 1, 180, "2026-12-15T00:30:00Z", "2026-12-14T22:00:00Z"},
      {"Europe/Berlin", "23:00", 1, 180, "2026-12-15T01:00:00Z", nullptr},
      {"Europe/Berlin", "23:00", 1, 180, "2026-12-14T21:59:00Z", nullptr},
      // Summer time: the same window an hour earlier in UTC.
      {"Europe/Berlin", "23:00", 1, 180, "2026-07-13T21:00:00Z", "2026-07-13T21:00:00Z"},
      // Spring forward: 02:30 does not exist; the window opens at the change.
      {"Europe/Berlin", "02:30", 7, 60, "2026-03-29T01:10:00Z", "2026-03-29T01:00:00Z"},
      // Fall back: 02:30 twice; the first one starts it, 60 minutes of real time.
      {"Europe/Berlin", "02:30", 7, 60, "2026-10-25T01:29:00Z", "2026-10-25T00:30:00Z"},
      {"Europe/Berlin", "02:30", 7, 60, "2026-10-25T01:30:00Z", nullptr},
      {"America/New_York", "22:00", 5, 240, "2026-10-31T03:30:00Z", "2026-10-31T02:00:00Z"},
      {"America/New_York", "22:00", 5, 240, "2026-03-07T04:30:00Z", "2026-03-07T03:00:00Z"},
      {"US/Eastern", "22:00", 5, 240, "2026-03-07T04:30:00Z", "2026-03-07T03:00:00Z"},
      {"Australia/Sydney", "03:00", 3, 60, "2026-01-06T16:30:00Z", "2026-01-06T16:00:00Z"},
      {"Australia/Sydney", "03:00", 3, 60, "2026-07-07T17:30:00Z", "2026-07-07T17:00:00Z"},
      {"Asia/Kolkata", "01:00", 2, 30, "2026-12-14T19:40:00Z", "2026-12-14T19:30:00Z"},
      {"Asia/Kathmandu", "00:00", 1, 1440, "2026-12-13T18:15:00Z", "2026-12-13T18:15:00Z"},
  };
  for (auto& f : faelle) {
    SCOPED_TRACE(f.tz + " " + f.jetzt);
    Fenster w{{f.day}, f.time, f.dauer, f.tz};
    ASSERT_TRUE(w.Pruefen());
    auto s = w.Trifft(utc(f.jetzt));
    if (f.start == nullptr) {
      // The streamed part is evaluated only if the check fails, that is when s holds a value, so
      // the dereference is valid.
      EXPECT_FALSE(s) << core::rfc3339_utc(*s);
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(core::rfc3339_utc(*s), f.start);
    }
  }
  // An unknown zone is reported by Pruefen, before any time is matched; the name appears in the
  // message.
  Fenster unbekannt{{1}, "03:00", 60, "Mars/Olympus"};
  auto st = unbekannt.Pruefen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("Zeitzone \"Mars/Olympus\" unbekannt: ", 0), 0u) << st.error().text();
  // A zone name shaped like a relative path must be refused as well.
  Fenster weg{{1}, "03:00", 60, "../../windows/win.ini"};
  EXPECT_FALSE(weg.Pruefen());
}

}  // namespace
}  // namespace tlx::modules::system_updates

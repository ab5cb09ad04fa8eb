/*
 * Drives the update module through its public methods and commands against scripted programs, a
 * hand-set clock and a temporary state file, and then through the real apt-get and dnf inside
 * sandboxes. Scripted answers go in through the program runner, and what the module makes of them
 * is read back from the recorded calls, the payloads it sent and its stored state. Runs go on in
 * the background, so a test triggers one, waits with warteAufLaufende and only then counts
 * results. Schedule ticks are called by hand with the time passed in, which lets weeks go by
 * without waiting. A restart of the agent is played by stopping one module and making another on
 * the same state file.
 */
#include "modules/system_updates/system_updates.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <date/tz.h>

#include "core/file.h"
#include "support/apt_sandbox.h"
#include "support/dnf_sandbox.h"
#include "support/eventually.h"

namespace tlx::modules::system_updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One recorded program start. The environment is kept beside the arguments because discovery must
// pass settings to apt-get that way, and a test checks them.
struct Aufruf {
  std::string prog;
  std::vector<std::string> args, env;
};

// Scripted answers per program: output lines, exit code, standard error.
struct Antwort {
  std::vector<std::string> zeilen;
  int code = 0;
  std::string err;
  // When this is set the program counts as never started: the runner gives code -1 with this
  // error, and zeilen, code and err are ignored.
  std::optional<std::string> startFehler;
};

// Stands in for both ends of the module, the programs it starts and the connection it sends on.
// Run tasks and the test thread both reach these members, so the methods take m. Tests write
// antworten and clear gesendet directly, which they do only while no run is going. The functions
// handed out keep a pointer to this object, so it has to outlive the module using them.
struct Fake {
  std::mutex m;
  std::vector<Aufruf> calls;
  std::map<std::string, Antwort> antworten;
  std::vector<std::pair<std::string, core::ojson>> gesendet;

  Ausfuehrer ausf() {
    return [this](const core::Context&, const std::string& p, const std::vector<std::string>& a,
                  const std::vector<std::string>& e, const ZeilenHandler& z) {
      Antwort an;
      {
        std::lock_guard lk(m);
        calls.push_back({p, a, e});
        // The index operator creates an empty answer for a program nobody scripted, which means
        // exit code 0 and no output. An unscripted shutdown therefore succeeds. The answer is
        // copied so the lock can be dropped before the line handler runs: the handler may report
        // progress, which ends in send() and takes the same non-recursive mutex.
        an = antworten[p];
      }
      if (an.startFehler) return AusfuehrErgebnis{-1, "", core::Error(*an.startFehler)};
      for (auto& l : an.zeilen) {
        if (z) z(l);
      }
      return AusfuehrErgebnis{an.code, an.err, std::nullopt};
    };
  }
  SendFunc send() {
    return [this](const std::string& t, const core::ojson& p) {
      std::lock_guard lk(m);
      gesendet.emplace_back(t, p);
    };
  }
  // Payloads of one type in the order they were sent, so index 0 is the first. They are copies,
  // which stay valid while a task goes on sending.
  std::vector<core::ojson> von(const std::string& typ) {
    std::lock_guard lk(m);
    std::vector<core::ojson> out;
    for (auto& [t, p] : gesendet) {
      if (t == typ) out.push_back(p);
    }
    return out;
  }
  std::vector<Aufruf> aufrufe(const std::string& prog) {
    std::lock_guard lk(m);
    std::vector<Aufruf> out;
    for (auto& c : calls) {
      if (c.prog == prog) out.push_back(c);
    }
    return out;
  }
};

// A directory of its own for each fixture, removed with everything in it at the end, so no state
// file leaks from one test into the next. mkdtemp writes the generated name into its argument,
// hence the writable array instead of a literal.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/sysupd-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The instant at which clocks in Berlin show the given time, computed with the date library. In
// December Berlin is one hour ahead of UTC, so berlin(2026, 12, 14, 12, 0) is 11:00 UTC. A time
// that happens twice in autumn gives the first of the two, and one skipped in spring gives the
// moment of the change.
core::SysTime berlin(int y, int mo, int d, int h, int mi) {
  using namespace date;
  auto lt = local_days{year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi);
  return std::chrono::time_point_cast<core::SysTime::duration>(
      locate_zone("Europe/Berlin")->to_sys(lt, choose::earliest));
}

// A module with everything it depends on. The clock starts on Monday 2026-12-14 at 12:00 in
// Berlin, and the windows in the schedule tests are laid around that moment. The host's boot time
// lies about two weeks earlier, before any reboot a test asks for, so a reboot counts as done only
// once a test moves boot forward. The module is the last member and thus released first, because
// its options point into the members above it.
struct Modul {
  Fake fake;
  TempDir dir;
  core::ManualClock clock{berlin(2026, 12, 14, 12, 0)};
  std::set<std::string> programme{"apt-get"};
  core::SysTime boot = berlin(2026, 12, 1, 0, 0);
  std::shared_ptr<SystemUpdatesModule> m;

  Modul() { neu(); }
  Optionen optionen() {
    Optionen o;
    o.ausf = fake.ausf();
    // Looks into the set at the time of the call, so a test can change which package managers
    // exist after the fixture was built.
    o.vorhanden = [this](const std::string& n) { return programme.count(n) > 0; };
    // Hides the files of the machine the tests run on. Otherwise a reboot marker left there by its
    // own package manager would change the result of a run.
    o.dateiVorhanden = [](const std::string&) { return false; };
    o.clock = &clock;
    o.bootZeit = [this]() -> core::Result<core::SysTime> { return boot; };
    o.goos = "linux";
    o.zustandPfad = dir.path + "/os-update-state.json";
    // The background tasks never tick by themselves: the tests call the tick.
    o.warten = [](const core::Context& ctx, std::chrono::steady_clock::duration) {
      // Blocks until the module's context ends and then answers false, which by the contract of
      // warten means that the context ended first. A background task waiting here makes no tick
      // and still goes away on stop.
      ctx.wait();
      return false;
    };
    return o;
  }
  // Plays a restart of the agent: the old module is stopped first, so that two never work on one
  // state file, and the new one gets the same directory, clock and fake. The new module is not
  // started. It takes over the stored state only when the test calls Start.
  void neu() {
    if (m) m->Stop(core::Context::background());
    m = New(optionen());
    m->SetSendFunc(fake.send());
  }
  // Goes through HandleCommand with the parameters as raw text, the way a remote command arrives,
  // so decoding of the parameters and the error texts are tested along with the action.
  core::Result<core::ojson> cmd(const std::string& name, const std::string& params = "") {
    return m->HandleCommand(core::Context::background(), {name, params});
  }
};

// ---- discovery -------------------------------------------------------------------------

TEST(Discovery, AptListsBarePackageNamesAndPassesTheEnvironment) {
  // Two of the five lines are pending packages. The "Inst" lines for libc6 and bash count, the
  // second in spite of its leading and doubled blanks. The progress line and the "Conf" line do
  // not count, and the bare "Inst" at the end has no package name and is dropped.
  Modul t;
  t.fake.antworten["apt-get"] = {{"Reading package lists...", "Inst libc6 [2.36-9] (2.36-9+deb12u4 Debian:12.8/stable [amd64])",
                                  "  Inst  bash (5.2.15-2+b7 Debian:12/stable [amd64])", "Conf libc6 (2.36-9+deb12u4)",
                                  "Inst"}};
  auto r = t.m->checkOSUpdates(core::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  // Compares the whole text, so it also fixes the order of the keys and what is left out: apt
  // gives neither a KB number nor a severity, and those keys are absent instead of empty. The same
  // goes for the error key of a successful check.
  EXPECT_EQ(core::ojson(*r).dump(),
            R"({"os":"linux","count":2,"updates":[{"title":"libc6"},{"title":"bash"}],"checkedAt":")" +
                core::rfc3339_utc(t.clock.now()) + R"("})");
  auto c = t.fake.aufrufe("apt-get").at(0);
  EXPECT_EQ(c.args, (std::vector<std::string>{"--simulate", "--quiet", "upgrade"}));
  EXPECT_EQ(c.env, (std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"}));
}

TEST(Discovery, ErrorsAndOtherManagers) {
  struct Fall {
    std::string name;
    std::set<std::string> programme;
    std::string prog;
    Antwort antwort;
    std::string fehler;  // empty: success
    int count = 0;
  };
  // With dnf and yum both present dnf is taken. Its exit code 100 means that updates are pending
  // and is a success, while 1 is an error. Of the seven lines in that case bash, kernel and
  // openssl count. The metadata line, the blank line and the heading are no packages, and the
  // indented grub2-tools is the package being replaced, not an update. Failing to start and ending
  // with a bad code give different texts, and standard error is trimmed before it is appended.
  std::vector<Fall> faelle = {
      {"nothing pending", {"apt-get"}, "apt-get", {{"Reading package lists..."}}, "", 0},
      {"apt exit code", {"apt-get"}, "apt-get", {{}, 100, "  E: lock \n"},
       "E-AP-34065: apt-get --simulate upgrade endete mit Exit-Code 100: E: lock"},
      {"apt start", {"apt-get"}, "apt-get", {{}, -1, "", "start apt-get: nope"},
       "E-AP-34065: apt-get --simulate konnte nicht gestartet werden: start apt-get: nope"},
      {"no manager", {}, "", {}, "E-AP-34064: kein Paketmanager gefunden (apt-get, dnf, yum)"},
      {"dnf 100",
       {"dnf", "yum"},
       "dnf",
       {{"Last metadata expiration check: 0:01:02 ago", "", "bash.x86_64  5.1.8-6.el9  baseos",
         "kernel.x86_64  5.14.0-362  baseos", "Obsoleting Packages", " grub2-tools.x86_64  1:2.06  baseos",
         "openssl.x86_64 1:3.0.7-25.el9 baseos"},
        100},
       "",
       3},
      {"dnf 1", {"dnf"}, "dnf", {{}, 1, "Error: x"}, "E-AP-34065: dnf check-update endete mit Exit-Code 1: Error: x"},
      {"yum start", {"yum"}, "yum", {{}, -1, "", "kaputt"},
       "E-AP-34065: yum check-update konnte nicht gestartet werden: kaputt"},
  };
  for (auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Modul t;
    t.programme = f.programme;
    t.neu();
    t.fake.antworten[f.prog] = f.antwort;
    auto r = t.m->checkOSUpdates(core::Context::background());
    if (f.fehler.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Count, f.count);
      // An empty list is left out of the JSON while count stays, so a receiver has to go by count
      // and not by the presence of updates.
      EXPECT_EQ(core::ojson(*r).contains("updates"), f.count > 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), f.fehler);
    }
  }
}

TEST(Discovery, WindowsSearchProtocol) {
  struct Fall {
    std::string name;
    Antwort antwort;
    std::string fehler;
    int count = 0;
  };
  // The script answers on marked lines and anything without a marker is noise. A single object and
  // null are accepted beside an array, because PowerShell's JSON conversion unwraps a list of one.
  // An "##error" line wins over both a result line and the exit code. The title of 1 MiB shows
  // that a very long line arrives in one piece, and the byte 0xff, which is never valid UTF-8,
  // must give an error instead of a broken title.
  std::vector<Fall> faelle = {
      {"array", {{"noise", R"(##updates [{"title":"A","kb":"KB1,KB2","severity":"Critical"},{"title":"B"}])"}}, "", 2},
      {"one object", {{R"(##updates {"title":"A","kb":"KB5"})"}}, "", 1},
      {"null", {{"##updates null"}}, "", 0},
      {"empty array", {{"##updates []"}}, "", 0},
      {"exception", {{"##updates []", "##error Zugriff verweigert"}, 1}, "E-AP-34065: Windows-Update-Suche fehlgeschlagen: Zugriff verweigert"},
      {"exit code", {{}, 5, " boom "}, "E-AP-34065: Windows-Update-Suche endete mit Exit-Code 5: boom"},
      {"no line", {{"hello"}}, "E-AP-34065: Windows-Update-Suche lieferte keine Ergebniszeile"},
      {"garbled", {{"##updates [{\"title\":"}}, "E-AP-34065: Ergebnis der Windows-Update-Suche unlesbar: invalid JSON"},
      {"long", {{"##updates [{\"title\":\"" + std::string(1 << 20, 'x') + "\"}]"}}, "", 1},
      {"not UTF-8", {{"##updates [{\"title\":\"\xff\"}]"}}, "E-AP-34065: Ergebnis der Windows-Update-Suche unlesbar: "},
  };
  for (auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Modul t;
    auto o = t.optionen();
    // Only the parser and the command change with this setting. Away from Windows systemProgramm
    // gives the bare program name, so the answer is filed under "powershell" without a path.
    o.goos = "windows";
    auto m = New(o);
    t.fake.antworten["powershell"] = f.antwort;
    auto r = m->checkOSUpdates(core::Context::background());
    if (f.fehler.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Count, f.count);
      EXPECT_EQ(r->OS, "windows");
    } else {
      ASSERT_FALSE(r);
      // Compares as many characters as the expected text has, since in some cases the detail after
      // it comes from the JSON reader and its wording is not fixed here.
      EXPECT_EQ(r.error().text().substr(0, f.fehler.size()), f.fehler);
    }
  }
  Modul t;
  auto o = t.optionen();
  o.goos = "windows";
  t.fake.antworten["powershell"] = {{R"(##updates [{"title":"A","kb":"KB1,KB2","severity":"Critical"}])"}};
  auto r = New(o)->checkOSUpdates(core::Context::background());
  ASSERT_TRUE(r);
  EXPECT_EQ(core::ojson(r->Updates).dump(), R"([{"title":"A","kb":"KB1,KB2","severity":"Critical"}])");
  auto c = t.fake.aufrufe("powershell").at(0);
  // Seven fixed arguments from kPowershellArgs plus the script. "-Command" is the last fixed one,
  // at index 6, and it has to be, because PowerShell takes everything after it as the command to
  // run.
  ASSERT_EQ(c.args.size(), 8u);
  EXPECT_EQ(c.args[6], "-Command");
  EXPECT_NE(c.args[7].find("IsInstalled=0 and IsHidden=0 and Type='Software'"), std::string::npos);
}

// ---- results of runs -------------------------------------------------------------------

TEST(Lauf, OutcomeRules) {
  auto e = [](int code) { return UpdateErgebnis{"x", "", "installation", code, "", ""}; };
  struct Fall {
    std::vector<UpdateErgebnis> u;
    std::string error, outcome;
    int installed, failed;
  };
  // Codes 2 and 3 count as installed, 4 and 5 as failed. Without an error the two counts decide: 2
  // and 0 give success, 1 and 1 partial, 0 and 2 failed, and no entries at all nothing. An error
  // rules out success and nothing: with one package installed the run is partial even though
  // Failed is 0, and with none installed it has failed.
  std::vector<Fall> faelle = {
      {{}, "", "nothing", 0, 0},
      {{e(2), e(3)}, "", "success", 2, 0},
      {{e(2), e(4)}, "", "partial", 1, 1},
      {{e(4), e(5)}, "", "failed", 0, 2},
      {{}, "boom", "failed", 0, 0},
      {{e(2)}, "boom", "partial", 1, 0},
  };
  for (auto& f : faelle) {
    InstallResult r;
    r.Updates = f.u;
    r.Error = f.error;
    ausgangAbleiten(r);
    EXPECT_EQ(r.Outcome, f.outcome);
    EXPECT_EQ(r.Installed, f.installed);
    EXPECT_EQ(r.Failed, f.failed);
  }
}

TEST(Lauf, FehlerTextAndDauer) {
  std::vector<std::string> zeilen;
  for (int i = 1; i <= 12; ++i) zeilen.push_back("line " + std::to_string(i));
  // Standard error wins when something is left of it after trimming. The program's output is only
  // the fallback.
  EXPECT_EQ(fehlerText("  stderr \n", zeilen), "stderr");
  // Blank standard error leads to the last ten lines of output, so of twelve lines the first two
  // fall away.
  EXPECT_EQ(fehlerText(" ", zeilen), "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12");
  auto lang = fehlerText(std::string(3000, 'e'), {});
  // A long text is cut after 2000 characters and the three dots come on top, so the result can be
  // 2003 characters long.
  EXPECT_EQ(lang, std::string(2000, 'e') + "...");
  // 3723 seconds are 3600 + 120 + 3. Units that would be zero at the front are left out, but zeros
  // after the first unit stay, as in "4m0s" and "1h0m0s" below.
  EXPECT_EQ(dauerText(3723s), "1h2m3s");
  EXPECT_EQ(dauerText(240s), "4m0s");
  EXPECT_EQ(dauerText(45s), "45s");
  EXPECT_EQ(dauerText(3600s), "1h0m0s");
}

TEST(Lauf, WindowsResultProtocol) {
  Modul t;
  auto o = t.optionen();
  o.goos = "windows";
  auto m = New(o);
  std::vector<std::pair<std::string, std::string>> fortschritt;
  auto prog = [&](const std::string& p, const std::string& msg) { fortschritt.emplace_back(p, msg); };

  // The second progress line is not JSON and is skipped without ending the run, so two of the
  // three reach the callback. Package A failed during the download with code 4. Package B has code
  // 3, which counts as installed even though its message speaks of errors. One installed and one
  // failed make the run partial.
  t.fake.antworten["powershell"] = {{R"(##progress {"phase":"suche","message":"Suche nach ausstehenden Updates"})",
                                     "##progress kaputt",
                                     R"(##progress {"phase":"download","message":"Lade 2 Update(s) herunter"})",
                                     R"(##result {"rebootRequired":true,"updates":[{"title":"A","kb":"KB1","phase":"download","resultCode":4,"hresult":"0x80240022"},{"title":"B","phase":"installation","resultCode":3,"hresult":"0x00000000"}]})"}};
  auto r = m->installiereUpdates(core::Context::background(), prog);
  EXPECT_EQ(fortschritt.size(), 2u);
  EXPECT_EQ(r.Outcome, "partial");
  EXPECT_EQ(r.Installed, 1);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_TRUE(r.RebootRequired);
  EXPECT_EQ(r.Updates.at(0).Message, "fehlgeschlagen");
  EXPECT_EQ(r.Updates.at(1).Message, "installiert mit Fehlern");

  struct Fall {
    Antwort a;
    std::string error, outcome;
  };
  // The result line alone does not decide. A readable result with exit code 2 is still an error,
  // and without a result line the exit code and standard error make up the message. An error the
  // script reports itself is used as it stands, and the exit code 1 beside it is not mentioned.
  std::vector<Fall> faelle = {
      {{{R"(##result {"rebootRequired":false,"updates":[]})"}}, "", "nothing"},
      {{{R"(##result {"error":"COM kaputt"})"}, 1}, "E-AP-34062: COM kaputt", "failed"},
      {{{"##result {nope"}, 0}, "E-AP-34062: Ergebnis des Windows-Update-Laufs unlesbar: invalid JSON", "failed"},
      {{{"x"}, 3, " err "}, "E-AP-34062: Windows-Update-Lauf ohne Ergebniszeile beendet (Exit-Code 3): err", "failed"},
      {{{R"(##result {"rebootRequired":false,"updates":[]})"}, 2, "e"}, "E-AP-34062: Windows-Update-Lauf endete mit Exit-Code 2: e", "failed"},
  };
  for (auto& f : faelle) {
    t.fake.antworten["powershell"] = f.a;
    auto r2 = m->installiereUpdates(core::Context::background(), prog);
    EXPECT_EQ(r2.Error.substr(0, f.error.size()), f.error);
    EXPECT_EQ(r2.Outcome, f.outcome);
  }
}

TEST(Lauf, LinuxAptAndDnfOutput) {
  Modul t;
  std::vector<std::string> fortschritt;
  auto prog = [&](const std::string&, const std::string& msg) { fortschritt.push_back(msg); };
  // "Setting up" lines become the entries of the result and "Unpacking" lines become progress.
  // Three lines therefore give two updates and, with the message at the start, two progress texts.
  // The architecture after the colon stays part of the title.
  t.fake.antworten["apt-get"] = {{"Unpacking foo (2.0) over (1.0) ...", "Setting up foo (2.0) ...", "  Setting up bar:amd64 (3) ..."}};
  auto r = t.m->installiereUpdates(core::Context::background(), prog);
  EXPECT_EQ(r.Outcome, "success");
  ASSERT_EQ(r.Updates.size(), 2u);
  EXPECT_EQ(r.Updates[1].Title, "bar:amd64");
  EXPECT_EQ(fortschritt, (std::vector<std::string>{"apt-get upgrade laeuft", "Unpacking foo (2.0) over (1.0) ..."}));

  t.programme = {"dnf"};
  t.neu();
  // Packages are taken from the block under "Upgraded:", where one line can name several, and the
  // blank line closes it. The ten tail lines push everything before them out of the error text,
  // which keeps only the last ten. With two packages installed and exit code 1 the run is partial.
  std::vector<std::string> zeilen = {"Upgrading  : a", "Upgraded:", "  a-1.x86_64  b-2.noarch", "", "Complete!"};
  for (int i = 0; i < 10; ++i) zeilen.push_back("tail " + std::to_string(i));
  t.fake.antworten["dnf"] = {zeilen, 1, ""};
  auto d = t.m->installiereUpdates(core::Context::background(), prog);
  EXPECT_EQ(d.Installed, 2);
  EXPECT_EQ(d.Outcome, "partial");
  EXPECT_EQ(d.Error.substr(0, 52), "E-AP-34062: dnf upgrade endete mit Exit-Code 1: tail");
  EXPECT_EQ(d.Error.find("Complete!"), std::string::npos);
  // needs-restarting exits 1 here as well, but names no core package: an error, not a restart.
  EXPECT_FALSE(d.RebootRequired);
  EXPECT_EQ(t.fake.aufrufe("dnf").at(1).args, (std::vector<std::string>{"needs-restarting", "-r"}));
  // The fake answers by program name, so the upgrade and needs-restarting both print this text and
  // both exit with 1. The upgrade itself therefore ends with an error here, and the need for a
  // restart has to be found all the same.
  t.fake.antworten["dnf"] = {{"Core libraries or services have been updated since boot-up:", "  * glibc", "",
                              "Reboot is required to fully utilize these updates."},
                             1,
                             ""};
  EXPECT_TRUE(t.m->installiereUpdates(core::Context::background(), prog).RebootRequired);
}

// ---- windows ---------------------------------------------------------------------------

Fenster fenster(std::vector<int> days, std::string time, int dur, std::string tz = "Europe/Berlin") {
  return {std::move(days), std::move(time), dur, std::move(tz)};
}

TEST(Fenster, Validation) {
  struct Fall {
    Fenster f;
    std::string fehler;
  };
  // The limits are inclusive: 1440 minutes pass and 1441 do not. Hours and minutes may have a
  // single digit, so "7:5" is accepted, but 24:00, seconds and a sign are refused. A time zone of
  // blanks counts as missing, not as unknown.
  std::vector<Fall> faelle = {
      {fenster({}, "07:00", 60), "keine Wochentage"},
      {fenster({0}, "07:00", 60), "Wochentag 0 ausserhalb 1..7"},
      {fenster({8}, "07:00", 60), "Wochentag 8 ausserhalb 1..7"},
      {fenster({7}, "7:5", 60), ""},
      {fenster({7}, "24:00", 60), "Uhrzeit \"24:00\" nicht HH:MM"},
      {fenster({7}, "07:00:00", 60), "Uhrzeit \"07:00:00\" nicht HH:MM"},
      {fenster({7}, "-1:00", 60), "Uhrzeit \"-1:00\" nicht HH:MM"},
      {fenster({7}, "07:00", 1441), "Dauer 1441 Minuten ausserhalb 1..1440"},
      {fenster({7}, "07:00", 1440), ""},
      {fenster({7}, "07:00", 60, " "), "Zeitzone fehlt"},
      {fenster({7}, "07:00", 60, "Mars/Olympus"), "Zeitzone \"Mars/Olympus\" unbekannt: "},
  };
  for (auto& f : faelle) {
    auto st = f.f.Pruefen();
    if (f.fehler.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st) << f.fehler;
      EXPECT_EQ(st.error().text().substr(0, f.fehler.size()), f.fehler);
    }
  }
}

TEST(Fenster, MatchesAcrossMidnightAndClockChanges) {
  // 2026-12-14 is a Monday.
  auto f = fenster({1}, "23:00", 180);
  // 180 minutes from Monday 23:00 last until Tuesday 02:00. At 01:30 the answer is Monday's start
  // and not Tuesday's date, and that start is what identifies an occurrence.
  EXPECT_EQ(f.Trifft(berlin(2026, 12, 15, 1, 30)), berlin(2026, 12, 14, 23, 0));
  // The end does not belong to the window any more, while the start does, as the check at 23:00
  // below shows.
  EXPECT_FALSE(f.Trifft(berlin(2026, 12, 15, 2, 0)));
  EXPECT_FALSE(f.Trifft(berlin(2026, 12, 14, 22, 59)));
  EXPECT_EQ(f.Trifft(berlin(2026, 12, 14, 23, 0)), berlin(2026, 12, 14, 23, 0));
  // Sunday's occurrence ended on Monday at 02:00, so the night to Tuesday is not part of it. Only
  // the weekday of the start counts.
  EXPECT_FALSE(fenster({7}, "23:00", 180).Trifft(berlin(2026, 12, 15, 1, 30)));

  // Spring forward, Sunday 2026-03-29: 02:30 does not exist; the occurrence starts at the change.
  auto gap = fenster({7}, "02:30", 60);
  // 03:10 in summer time is 01:10 UTC. Clocks jump at 01:00 UTC from 02:00 to 03:00, so the window
  // runs from 01:00 to 02:00 UTC and keeps its full 60 minutes.
  auto s = gap.Trifft(berlin(2026, 3, 29, 3, 10));
  ASSERT_TRUE(s);
  EXPECT_EQ(core::rfc3339_utc(*s), "2026-03-29T01:00:00Z");
  // Fall back, Sunday 2026-10-25: 02:30 happens twice; one start, 60 minutes of real time.
  auto overlap = fenster({7}, "02:30", 60);
  auto first = core::parse_rfc3339("2026-10-25T00:30:00Z").value();
  EXPECT_EQ(overlap.Trifft(first), first);
  EXPECT_EQ(overlap.Trifft(first + 59min), first);
  EXPECT_FALSE(overlap.Trifft(first + 60min));  // 02:30 again, in winter time
  EXPECT_FALSE(overlap.Trifft(first + 70min));
}

TEST(Konfig, DecodeAndErrors) {
  struct Fall {
    std::string params, fehler;
  };
  // Missing parameters mean the default configuration, not an error. Each part is checked only as
  // far as it is used: mode "window" needs a reboot window, and a scheduled reboot that is
  // switched off may carry an impossible time. Mistakes in the scheduled reboot have an error code
  // of their own, the others share one.
  std::vector<Fall> faelle = {
      {"", ""},
      {"null", ""},
      {R"({"window":{"days":[1],"time":"03:00","durationMin":60,"timezone":"Europe/Berlin"},"rebootMode":"after_updates"})", ""},
      {"[1", "E-AP-34068: Fenster-Konfiguration unlesbar: invalid JSON"},
      {R"({"window":{"days":"1"}})", "E-AP-34068: Fenster-Konfiguration unlesbar: "},
      {R"({"window":{"days":[9],"time":"03:00","durationMin":60,"timezone":"UTC"}})",
       "E-AP-34068: Wartungsfenster ungueltig: Wochentag 9 ausserhalb 1..7"},
      {R"({"rebootWindow":{"days":[1],"time":"03:00","durationMin":60,"timezone":"Nowhere/X"}})",
       "E-AP-34068: Neustart-Fenster ungueltig: Zeitzone \"Nowhere/X\" unbekannt"},
      {R"({"rebootMode":"window"})", "E-AP-34068: Neustart-Modus window ohne Neustart-Fenster"},
      {R"({"rebootMode":"sometimes"})", "E-AP-34068: Neustart-Modus \"sometimes\" unbekannt (none, after_updates, window)"},
      {R"({"scheduledReboot":{"enabled":true,"days":[1],"time":"25:00","timezone":"UTC"}})",
       "E-AP-34072: geplanter Neustart ungueltig: Uhrzeit \"25:00\" nicht HH:MM"},
      {R"({"scheduledReboot":{"enabled":false,"time":"25:00"}})", ""},
  };
  for (auto& f : faelle) {
    SCOPED_TRACE(f.params);
    auto k = konfigAusParams(f.params);
    if (f.fehler.empty()) {
      EXPECT_TRUE(k) << k.error().text();
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().text().substr(0, f.fehler.size()), f.fehler);
    }
  }
}

// ---- the module ------------------------------------------------------------------------

TEST(Modul, ManualRunReportsAndPersistsAndIsResentAfterRestart) {
  Modul t;
  ASSERT_TRUE(t.m->Start(core::Context::background()));
  t.fake.antworten["apt-get"] = {{"Setting up foo (2.0) ..."}};
  auto s = t.cmd("trigger_os_update");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)["status"], "gestartet");
  // The wait covers the check that follows the run, not only the installation. Without that the
  // counts of results and reports below would depend on timing.
  ASSERT_TRUE(t.m->warteAufLaufende(30s));
  auto res = t.fake.von("os_updates_result");
  ASSERT_EQ(res.size(), 2u);  // at the end, and again by the check that follows
  EXPECT_EQ(res[0]["outcome"], "success");
  EXPECT_EQ(t.fake.von("os_update_progress").at(0)["message"], "apt-get upgrade laeuft");
  EXPECT_EQ(t.fake.von("os_updates_report").size(), 1u);
  auto st = t.cmd("os_update_status");
  EXPECT_EQ((*st)["running"], false);
  EXPECT_EQ((*st)["lastResult"]["outcome"], "success");
  // The key appears only once a configuration was given, so a receiver can tell "never configured"
  // from the defaults.
  EXPECT_FALSE(st->contains("konfig"));
  // The mask keeps the permission bits and drops the file type. The state file may be read and
  // written by its owner alone.
  EXPECT_EQ(core::file_mode(t.dir.path + "/os-update-state.json").value() & 0777, 0600u);

  // A new agent: the pending result comes back and goes out on the next connection.
  t.neu();
  t.fake.gesendet.clear();
  ASSERT_TRUE(t.m->Start(core::Context::background()));
  // The new module has run nothing itself, so this result can only come from the state file that
  // Start read.
  EXPECT_EQ((*t.cmd("os_update_status"))["lastResult"]["outcome"], "success");
  t.m->Wiederverbunden();
  ASSERT_EQ(t.fake.von("os_updates_result").size(), 1u);
  // After 24 hours it is dropped instead.
  t.clock.advance(25h);
  t.fake.gesendet.clear();
  t.m->Wiederverbunden();
  EXPECT_TRUE(t.fake.von("os_updates_result").empty());
  EXPECT_FALSE(t.m->zustand().PendingResult);
  t.m->Stop(core::Context::background());
}

TEST(Modul, SecondTriggerIsRefusedWhileARunGoes) {
  Modul t;
  // A gate that keeps a run going for as long as the test needs. The future is shared because the
  // runner is a copyable function and captures it.
  std::promise<void> los;
  auto freigabe = los.get_future().share();
  auto o = t.optionen();
  auto inner = t.fake.ausf();
  o.ausf = [&, inner](const core::Context& c, const std::string& p, const std::vector<std::string>& a,
                      const std::vector<std::string>& e, const ZeilenHandler& z) {
    // The upgrade has "-y" as its first argument and the search has "--simulate", so only the
    // installation stops at the gate and a check would still go through.
    if (a.size() > 0 && a[0] == "-y") freigabe.wait();
    return inner(c, p, a, e, z);
  };
  auto m = New(o);
  m->SetSendFunc(t.fake.send());
  ASSERT_TRUE(m->Start(core::Context::background()));
  auto s = m->startInstall("manuell");
  ASSERT_TRUE(s);
  auto zweiter = m->HandleCommand(core::Context::background(), {"trigger_os_update", ""});
  ASSERT_FALSE(zweiter);
  // The refusal names the start of the run that is in the way, which is the time the first trigger
  // returned.
  EXPECT_EQ(zweiter.error().text(), "E-AP-34061: Installationslauf laeuft bereits seit " + s->StartedAt);
  t.clock.advance(3723s);
  EXPECT_EQ((*m->HandleCommand(core::Context::background(), {"os_update_status", ""}))["runningFor"], "1h2m3s");
  // A planned reboot does not need the marker of an earlier update run, so the running
  // installation is what it is refused for.
  auto reboot = m->neustart(core::Context::background(), "geplant", true);
  EXPECT_EQ(reboot.error().text(), "E-AP-34066: Neustart abgelehnt, Installationslauf laeuft");
  los.set_value();
  ASSERT_TRUE(m->warteAufLaufende(30s));
  m->Stop(core::Context::background());
}

TEST(Modul, RebootHostRulesAndCheckAfterRestart) {
  Modul t;
  ASSERT_TRUE(t.m->Start(core::Context::background()));
  // A reboot by command is allowed only after a run of the module itself found that one is needed.
  // On a fresh module there is no such marker, and shutdown must not be called at all.
  auto r = t.cmd("reboot_host");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "E-AP-34067: Neustart abgelehnt, kein Neustart-Kennzeichen aus einem eigenen Update-Lauf");
  EXPECT_EQ(t.cmd("reboot_host", "[1]").error().text().substr(0, 44), "E-AP-34066: Parameter unlesbar: kein JSON-Ob");
  EXPECT_TRUE(t.fake.aufrufe("shutdown").empty());

  // A run that asks for a restart.
  auto o = t.optionen();
  // This is the file by which Debian systems say that a restart is due. With it present, the next
  // run sets the marker that reboot_host asks for.
  o.dateiVorhanden = [](const std::string& p) { return p == "/var/run/reboot-required"; };
  t.m->Stop(core::Context::background());
  t.m = New(o);
  t.m->SetSendFunc(t.fake.send());
  ASSERT_TRUE(t.m->Start(core::Context::background()));
  t.fake.antworten["apt-get"] = {{"Setting up foo (2.0) ..."}};
  ASSERT_TRUE(t.cmd("trigger_os_update"));
  ASSERT_TRUE(t.m->warteAufLaufende(30s));
  EXPECT_TRUE(t.fake.aufrufe("shutdown").empty());  // manual runs never reboot by themselves

  // A failing shutdown withdraws the request.
  t.fake.antworten["shutdown"] = {{}, 1, " nope "};
  EXPECT_EQ(t.cmd("reboot_host").error().text(), "E-AP-34066: Neustart-Befehl endete mit Exit-Code 1: nope");
  // If the request stayed in the state, the second attempt below would be refused as already
  // requested, although no reboot is on its way.
  EXPECT_FALSE(t.m->zustand().RebootRequestedAt);

  t.fake.antworten["shutdown"] = {};
  auto ok = t.cmd("reboot_host", R"({"reason":"Wartung"})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["status"], "neustart_angefordert");
  // "+1" delays the restart by one minute. The text shown to users joins a fixed beginning with
  // the kind of request and, in brackets after it, the reason given in the parameters.
  EXPECT_EQ(t.fake.aufrufe("shutdown").back().args,
            (std::vector<std::string>{"-r", "+1", "telvarinox-agent: Neustart nach OS-Updates (manuell: Wartung)"}));
  EXPECT_EQ(t.cmd("reboot_host").error().text().substr(0, 41), "E-AP-34066: Neustart bereits angefordert ");

  // The host came back: the next start reports it once, with the first check.
  t.clock.advance(10min);
  // The clock has moved ten minutes since the request and the host booted five minutes ago, so the
  // boot lies five minutes after the request. That order is how the module tells that the reboot
  // took place. Without this line boot would still be at the start of the month.
  t.boot = t.clock.now() - 5min;
  t.m->Stop(core::Context::background());
  t.m = New(o);
  t.m->SetSendFunc(t.fake.send());
  t.fake.gesendet.clear();
  ASSERT_TRUE(t.m->Start(core::Context::background()));
  EXPECT_FALSE(t.m->zustand().RebootRequired);
  t.m->doCheckAndSend(core::Context::background());
  // The result of the reboot goes out before the stored result of the run, which is sent again
  // because it is less than 24 hours old.
  ASSERT_EQ(t.fake.gesendet.at(0).first, "os_update_reboot_result");
  EXPECT_EQ(t.fake.gesendet.at(0).second["ok"], true);
  EXPECT_EQ(t.fake.gesendet.at(0).second["reason"], "manuell: Wartung");
  EXPECT_EQ(t.fake.gesendet.at(1).first, "os_updates_result");
  t.fake.gesendet.clear();
  t.m->doCheckAndSend(core::Context::background());
  // The first check used up the reboot result, so a second one must not report it again.
  EXPECT_TRUE(t.fake.von("os_update_reboot_result").empty());
  t.m->Stop(core::Context::background());
}

TEST(Modul, GarbledStateFileIsSetAside) {
  // Four ways to be unreadable: cut off in the middle, a wrong type at the top, a wrong type
  // inside the stored result, and bytes that are not UTF-8. In each case Start succeeds with an
  // empty state, and the old bytes are kept unchanged under another name, where they can still be
  // looked at.
  for (std::string text : {std::string("{\"rebootRequired\": tr"), std::string(R"({"rebootRequired":"yes"})"),
                           std::string(R"({"pendingResult":{"updates":7}})"), std::string("\xff\xfe")}) {
    Modul t;
    { std::ofstream(t.dir.path + "/os-update-state.json") << text; }
    ASSERT_TRUE(t.m->Start(core::Context::background()));
    EXPECT_FALSE(t.m->zustand().RebootRequired);
    EXPECT_EQ(core::read_file(t.dir.path + "/os-update-state.json.unlesbar").value(), text);
    t.m->Stop(core::Context::background());
  }
}

TEST(Modul, UnknownCommandAndConfigure) {
  Modul t;
  EXPECT_EQ(t.cmd("nope").error().text(), "unknown system-updates command: nope");
  // The general configuration is accepted whatever keys it holds and does not set a window. Only
  // configure_window does that, and the refused one below leaves the later good one unaffected.
  ASSERT_TRUE(t.m->Configure(core::Context::background(), core::json{{"x", 1}}));
  EXPECT_FALSE(t.cmd("os_update_status")->contains("konfig"));
  EXPECT_FALSE(t.cmd("configure_window", R"({"rebootMode":"x"})"));
  auto k = t.cmd("configure_window", R"({"window":{"days":[1],"time":"3:0","durationMin":60,"timezone":"UTC"}})");
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)["rebootMode"], "none");
  EXPECT_TRUE(t.cmd("os_update_status")->contains("konfig"));
}

// ---- the schedule ----------------------------------------------------------------------

TEST(Zeitplan, WindowStartsExactlyOneRunAndRebootsAfterUpdates) {
  Modul t;
  auto o = t.optionen();
  o.dateiVorhanden = [](const std::string&) { return true; };
  t.m = New(o);
  t.m->SetSendFunc(t.fake.send());
  ASSERT_TRUE(t.m->Start(core::Context::background()));
  // One answer serves both calls of apt-get. The search reads the "Inst" line and passes over the
  // other, the upgrade does the reverse, so each search finds one package and each run installs
  // one.
  t.fake.antworten["apt-get"] = {{"Inst foo [1] (2 x)", "Setting up foo (2.0) ..."}};
  // Monday 2026-12-14, 12:00 Berlin; the window opens a minute later.
  ASSERT_TRUE(t.cmd("configure_window",
                    R"({"window":{"days":[1],"time":"12:01","durationMin":60,"timezone":"Europe/Berlin"},"rebootMode":"after_updates"})"));
  auto ctx = core::Context::background();
  t.m->zeitplanTick(ctx, t.clock.now());
  EXPECT_TRUE(t.fake.von("os_updates_result").empty());
  // These ticks fall on 12:01 to 12:05, all inside the window. The wait in each round lets the run
  // finish first, so it is the remembered occurrence that prevents a second run, not the refusal
  // while one is going.
  for (int i = 0; i < 5; ++i) {
    t.clock.advance(60s);
    t.m->zeitplanTick(ctx, t.clock.now());
    ASSERT_TRUE(t.m->warteAufLaufende(30s));
  }
  EXPECT_EQ(t.fake.von("os_updates_result").size(), 2u);  // one run: its result and the resend after it
  // The reboot marker is still set during the later ticks, but the run that was started by the
  // window asks for one restart only.
  ASSERT_EQ(t.fake.aufrufe("shutdown").size(), 1u);
  EXPECT_EQ(t.fake.aufrufe("shutdown")[0].args.back(), "telvarinox-agent: Neustart nach OS-Updates (nach_updates)");

  // The occurrence is remembered in memory only: an agent restarted inside it looks again, and
  // with nothing left to install it runs nothing.
  EXPECT_EQ(core::read_file(o.zustandPfad).value().find("maintenanceWindow"), std::string::npos);
  t.m->Stop(ctx);
  t.m = New(o);
  t.m->SetSendFunc(t.fake.send());
  ASSERT_TRUE(t.m->Start(ctx));
  ASSERT_TRUE(t.cmd("configure_window",
                    R"({"window":{"days":[1],"time":"12:01","durationMin":60,"timezone":"Europe/Berlin"}})"));
  t.fake.gesendet.clear();
  // With no "Inst" line the search finds nothing. The tick then reports a count of 0 and starts no
  // run, although the window is open and this module has not served it yet.
  t.fake.antworten["apt-get"] = {};
  t.m->zeitplanTick(ctx, t.clock.now());
  ASSERT_EQ(t.fake.von("os_updates_report").size(), 1u);
  EXPECT_EQ(t.fake.von("os_updates_report")[0]["count"], 0);
  // Within one run of the agent the occurrence is served once, even with the clock stepped back
  // into the window and forward again.
  t.fake.antworten["apt-get"] = {{"Inst foo [1] (2 x)", "Setting up foo (2.0) ..."}};
  // The clock stands at 12:05, so these two ticks are at 12:02 and 12:25, both inside the window
  // from 12:01 to 13:01. Updates are pending again, which leaves the remembered occurrence as the
  // only thing that can hold back a run.
  t.m->zeitplanTick(ctx, t.clock.now() - 3min);
  t.m->zeitplanTick(ctx, t.clock.now() + 20min);
  ASSERT_TRUE(t.m->warteAufLaufende(30s));
  EXPECT_EQ(t.fake.von("os_updates_report").size(), 1u);
  EXPECT_TRUE(t.fake.von("os_updates_result").empty());
  // The next week's occurrence runs again.
  t.m->zeitplanTick(ctx, t.clock.now() + std::chrono::hours(24 * 7));
  ASSERT_TRUE(t.m->warteAufLaufende(30s));
  EXPECT_EQ(t.fake.von("os_updates_result").size(), 2u);
  t.m->Stop(ctx);
}

TEST(Zeitplan, ScheduledRebootWaitsForARunOrIsSkipped) {
  Modul t;
  std::promise<void> los;
  auto freigabe = los.get_future().share();
  auto o = t.optionen();
  auto inner = t.fake.ausf();
  o.ausf = [&, inner](const core::Context& c, const std::string& p, const std::vector<std::string>& a,
                      const std::vector<std::string>& e, const ZeilenHandler& z) {
    if (!a.empty() && a[0] == "-y") freigabe.wait();
    return inner(c, p, a, e, z);
  };
  auto m = New(o);
  m->SetSendFunc(t.fake.send());
  ASSERT_TRUE(m->Start(core::Context::background()));
  // A scheduled reboot has no length of its own and is treated as a window of 60 minutes, here
  // from 12:00 to 13:00 on Mondays.
  ASSERT_TRUE(m->konfigurieren(R"({"scheduledReboot":{"enabled":true,"days":[1],"time":"12:00","timezone":"Europe/Berlin"}})"));
  ASSERT_TRUE(m->startInstall("manuell"));
  auto ctx = core::Context::background();
  // The clock itself stays at 12:00 and only the time handed to the tick moves. Both ticks find
  // the run still going, but the notice about waiting is sent once for an occurrence and not with
  // every tick.
  m->zeitplanTick(ctx, t.clock.now() + 1min);
  m->zeitplanTick(ctx, t.clock.now() + 2min);
  std::vector<core::ojson> p;
  for (auto& x : t.fake.von("os_update_progress")) {
    if (x["phase"] == "scheduled_reboot") p.push_back(x);
  }
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["message"], "Geplanter Neustart wartet auf das Ende des Update-Laufs (Frist 60 Min)");
  // The run outlasts the 60 minutes.
  m->zeitplanTick(ctx, t.clock.now() + 61min);
  // The tick at 13:01 lies past the end of the window, so the reboot is given up and reported as
  // an error instead of following whenever the run ends.
  auto rr = t.fake.von("os_update_reboot_result");
  ASSERT_EQ(rr.size(), 1u);
  EXPECT_EQ(rr[0]["error"], "E-AP-34071: geplanter Neustart ausgelassen -- Update-Lauf dauerte laenger als 60 Minuten");
  los.set_value();
  ASSERT_TRUE(m->warteAufLaufende(30s));
  // The run is over now and the reboot is still not made up for, as its occurrence was given up.
  EXPECT_TRUE(t.fake.aufrufe("shutdown").empty());
  // Next week, no run: the reboot happens, once.
  m->zeitplanTick(ctx, t.clock.now() + std::chrono::hours(24 * 7) + 1min);
  m->zeitplanTick(ctx, t.clock.now() + std::chrono::hours(24 * 7) + 2min);
  // Two ticks in the same occurrence give one restart. The run before it left no reboot marker,
  // which shows that a scheduled reboot happens without one.
  ASSERT_EQ(t.fake.aufrufe("shutdown").size(), 1u);
  EXPECT_EQ(t.fake.aufrufe("shutdown")[0].args.back(), "telvarinox-agent: Neustart nach OS-Updates (geplant)");
  m->Stop(ctx);
}

// ---- real apt-get ----------------------------------------------------------------------

TEST(RealApt, DiscoveryListsWhatSimulateLists) {
  if (!programmVorhanden("apt-get")) GTEST_SKIP() << "no apt-get";
  Modul t;
  auto o = t.optionen();
  // Real programs on the real system, which is possible because checkOSUpdates only simulates the
  // upgrade and changes nothing.
  o.ausf = prozessAusfuehren;
  o.vorhanden = programmVorhanden;
  auto r = New(o)->checkOSUpdates(core::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  // The same list, read by hand from the same command.
  std::vector<std::string> erwartet;
  auto res = prozessAusfuehren(core::Context::background(), "apt-get", {"--simulate", "--quiet", "upgrade"},
                               {"DEBIAN_FRONTEND=noninteractive"}, [&](std::string_view l) {
                                 if (l.rfind("Inst ", 0) == 0) {
                                   // "Inst " is five characters long, and the name reaches to the
                                   // next blank. If there is none, find gives npos and substr
                                   // takes the rest of the line.
                                   auto rest = l.substr(5);
                                   erwartet.emplace_back(rest.substr(0, rest.find(' ')));
                                 }
                               });
  ASSERT_EQ(res.Code, 0);
  std::vector<std::string> titel;
  for (auto& u : r->Updates) titel.push_back(u.Title);
  EXPECT_EQ(titel, erwartet);
}

// The module's run through the real apt-get and dpkg, against a repository and an installation
// root of the test's own.
TEST(RealApt, UpgradeRunFromALocalRepository) {
  if (auto why = testsupport::AptSandbox::Missing(); !why.empty()) GTEST_SKIP() << why;
  struct Fall {
    std::string name;
    std::vector<std::string> pakete;
    int postinstExit;  // of tlx-broken 2.0
    std::string outcome;
    int installed, failed;
    std::string fehler;
  };
  // A failing maintainer script makes dpkg fail, and apt-get then ends with 100 whatever code the
  // script used, as 1 and 7 show. The other package is still set up, so the last case is partial
  // with one of each.
  std::vector<Fall> faelle = {
      {"clean upgrade", {"tlx-probe"}, 0, "success", 1, 0, ""},
      {"maintainer script fails", {"tlx-broken"}, 1, "failed", 0, 1,
       "E-AP-34062: apt-get upgrade endete mit Exit-Code 100: E: Sub-process /usr/bin/dpkg returned an error code (1)"},
      {"one of two fails", {"tlx-broken", "tlx-probe"}, 7, "partial", 1, 1,
       "E-AP-34062: apt-get upgrade endete mit Exit-Code 100: "},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    testsupport::AptSandbox apt;
    // The order matters: version 1.0 is published and installed before 2.0 exists in the
    // repository, so the upgrade has exactly these packages to do. Only tlx-broken gets the
    // failing script, and only in 2.0, which lets the first installation succeed.
    for (const auto& p : f.pakete) ASSERT_EQ(apt.add({p, "1.0"}), "");
    std::vector<std::string> v1 = {"install", "-y", "-q"};
    for (const auto& p : f.pakete) v1.push_back(p + "=1.0");
    ASSERT_EQ(apt.apt(v1), "");
    for (const auto& p : f.pakete) ASSERT_EQ(apt.add({p, "2.0", p == "tlx-broken" ? f.postinstExit : 0}), "");

    Modul t;
    auto o = t.optionen();
    o.vorhanden = programmVorhanden;
    // An empty function makes the module look at the real file system, including the host's own
    // reboot marker. That is why nothing below checks rebootRequired.
    o.dateiVorhanden = {};
    o.ausf = [cfg = apt.config()](const core::Context& c, const std::string& p, const std::vector<std::string>& a,
                                  const std::vector<std::string>& e, const ZeilenHandler& z) {
      auto env = e;
      // apt reads the file named here before it does anything else, which points it at the
      // repository and root of the sandbox. The module's own environment entries are kept, and the
      // setting is added in the copy.
      env.push_back("APT_CONFIG=" + cfg);
      return prozessAusfuehren(c, p, a, env, z);
    };
    t.m = New(o);
    t.m->SetSendFunc(t.fake.send());

    auto u = t.cmd("check_os_updates");
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ((*u)["count"], f.pakete.size());
    for (size_t i = 0; i < f.pakete.size(); ++i) EXPECT_EQ((*u)["updates"][i]["title"], f.pakete[i]);

    ASSERT_TRUE(t.cmd("trigger_os_update"));
    ASSERT_TRUE(t.m->warteAufLaufende(180s));
    auto res = t.fake.von("os_updates_result");
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res[0]["outcome"], f.outcome) << core::dump(res[0]);
    EXPECT_EQ(res[0]["installed"], f.installed);
    EXPECT_EQ(res[0]["failed"], f.failed);
    EXPECT_EQ(res[0].value("error", "").substr(0, f.fehler.size()), f.fehler);
    for (const auto& e : res[0]["updates"]) {
      bool kaputt = e["title"] == "tlx-broken";
      // apt-get announces the broken package with a "Setting up" line as well, so that line alone
      // is no proof of success. The failure reported later turns its code into 4 and its message
      // into a failure.
      EXPECT_EQ(e["resultCode"], kaputt ? 4 : 2) << core::dump(e);
      EXPECT_EQ(e["message"], kaputt ? "fehlgeschlagen" : "installiert");
    }
    std::vector<std::string> fortschritt;
    for (auto& p : t.fake.von("os_update_progress")) fortschritt.push_back(p["message"]);
    ASSERT_FALSE(fortschritt.empty());
    EXPECT_EQ(fortschritt[0], "apt-get upgrade laeuft");
    for (const auto& p : f.pakete) {
      EXPECT_NE(std::find(fortschritt.begin(), fortschritt.end(), "Unpacking " + p + " (2.0) over (1.0) ..."),
                fortschritt.end());
    }
    if (f.outcome == "success") {
      EXPECT_EQ(apt.installed("tlx-probe"), "2.0");
      EXPECT_EQ(core::read_file(apt.root() + "/opt/tlx-test/tlx-probe.version").value(), "2.0\n");
      // The check after the run finds nothing left.
      auto reports = t.fake.von("os_updates_report");
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0]["count"], 0);
    }
  }
}

// A maintenance-window run stopped while the package manager still works: the first package is
// set up and the host needs a reboot, yet a stopping module never reboots it.
TEST(RealApt, StopDuringAWindowRunNeverReboots) {
  if (auto why = testsupport::AptSandbox::Missing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::AptSandbox apt;
  ASSERT_EQ(apt.add({"tlx-probe", "1.0"}), "");
  ASSERT_EQ(apt.add({"tlx-hang", "1.0"}), "");
  ASSERT_EQ(apt.apt({"install", "-y", "-q", "tlx-probe=1.0", "tlx-hang=1.0"}), "");
  ASSERT_EQ(apt.add({"tlx-probe", "2.0"}), "");
  // Set up after tlx-probe, and then it hangs until the run is killed.
  ASSERT_EQ(apt.add({"tlx-hang", "2.0", 0, "tlx-probe (>= 2.0)", "exec sleep 120"}), "");

  Modul t;
  auto o = t.optionen();
  o.vorhanden = programmVorhanden;
  o.dateiVorhanden = [](const std::string& p) { return p == "/var/run/reboot-required"; };
  std::atomic<bool> eingerichtet{false};
  auto fake = t.fake.ausf();
  o.ausf = [&, fake, cfg = apt.config()](const core::Context& c, const std::string& p, const std::vector<std::string>& a,
                                         const std::vector<std::string>& e, const ZeilenHandler& z) {
    if (p != "apt-get") return fake(c, p, a, e, z);  // shutdown above all: never the real one
    auto env = e;
    env.push_back("APT_CONFIG=" + cfg);
    return prozessAusfuehren(c, p, a, env, [&](std::string_view l) {
      // The flag is set from the task that reads the output and polled by the test, hence the
      // atomic. It marks the point where tlx-probe is being configured and tlx-hang, which depends
      // on it, is still to come.
      if (l.starts_with("Setting up tlx-probe (2.0)")) eingerichtet = true;
      if (z) z(l);
    });
  };
  t.m = New(o);
  t.m->SetSendFunc(t.fake.send());
  ASSERT_TRUE(t.m->Start(core::Context::background()));
  ASSERT_TRUE(t.cmd("configure_window",
                    R"({"window":{"days":[1],"time":"12:01","durationMin":60,"timezone":"Europe/Berlin"},"rebootMode":"after_updates"})"));
  t.m->zeitplanTick(core::Context::background(), t.clock.now() + 1min);
  ASSERT_TRUE(testsupport::eventually([&] { return eingerichtet.load(); }, 120s));
  ASSERT_TRUE(t.m->Stop(core::Context::background()));
  // Stop ends the context, but the run still has to notice the killed program and write down its
  // result, so the test waits for that before it reads anything.
  ASSERT_TRUE(t.m->warteAufLaufende(60s));

  auto res = t.fake.von("os_updates_result");
  // A run that was cancelled is not followed by a check, so its result is not sent a second time
  // as it is after a normal run.
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["outcome"], "partial") << core::dump(res[0]);
  EXPECT_GE(res[0]["installed"].get<int>(), 1);
  EXPECT_EQ(res[0]["rebootRequired"], true);
  EXPECT_TRUE(t.fake.aufrufe("shutdown").empty());
  EXPECT_TRUE(t.fake.von("os_update_reboot_result").empty());
  // The reboot stays owed: the state says so, and no reboot was requested.
  EXPECT_TRUE(t.m->zustand().RebootRequired);
  EXPECT_FALSE(t.m->zustand().RebootRequestedAt);
}

TEST(RealApt, RunnerReportsStartFailureAndExitCode) {
  // An empty line handler is allowed. A program that could not be started is told from one that
  // ended badly by Err, since code -1 also occurs for a program that was killed.
  auto r = prozessAusfuehren(core::Context::background(), "/nonexistent/prog", {}, {}, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_TRUE(r.Err);
  std::vector<std::string> zeilen;
  // Lines arrive without their ending, and a carriage return before the newline is removed too.
  // Standard error is handed on as it came, newline included; trimming it is left to fehlerText.
  auto s = prozessAusfuehren(core::Context::background(), "sh", {"-c", "printf 'a\\r\\nb\\n'; echo err >&2; exit 3"},
                             {"X=1"}, [&](std::string_view l) { zeilen.emplace_back(l); });
  EXPECT_EQ(s.Code, 3);
  EXPECT_EQ(s.Stderr, "err\n");
  EXPECT_EQ(zeilen, (std::vector<std::string>{"a", "b"}));
}

// A run ended by the module's stop: the killed package manager is reported through its exit
// code -1, with the output it left, and the run is finished and stored like any other.
TEST(RealApt, StopKillsTheRunWhichReportsExitCodeMinusOne) {
  Modul t;
  auto o = t.optionen();
  std::atomic<bool> gestartet{false};
  o.ausf = [&](const core::Context& c, const std::string&, const std::vector<std::string>&,
               const std::vector<std::string>& e, const ZeilenHandler& z) {
    gestartet = true;
    // "exec" replaces the shell with sleep, so the process that gets killed is the one that holds
    // the output open. With a child left behind, reading could go on until its 60 seconds are
    // over.
    return prozessAusfuehren(c, "sh", {"-c", "echo 'Reading package lists...'; exec sleep 60"}, e, z);
  };
  t.m = New(o);
  t.m->SetSendFunc(t.fake.send());
  ASSERT_TRUE(t.m->Start(core::Context::background()));
  ASSERT_TRUE(t.cmd("trigger_os_update"));
  ASSERT_TRUE(testsupport::eventually([&] { return gestartet.load(); }));
  std::this_thread::sleep_for(200ms);  // let the shell print its line
  ASSERT_TRUE(t.m->Stop(core::Context::background()));
  ASSERT_TRUE(t.m->warteAufLaufende(30s));
  auto res = t.fake.von("os_updates_result");
  ASSERT_EQ(res.size(), 1u) << "no check after a cancelled run";
  // The killed program wrote nothing to standard error, so the message falls back to the line it
  // printed before.
  EXPECT_EQ(res[0]["error"], "E-AP-34062: apt-get upgrade endete mit Exit-Code -1: Reading package lists...");
  EXPECT_EQ(res[0]["outcome"], "failed");
  EXPECT_TRUE(t.m->zustand().PendingResult);
}

// ---- the real dnf -----------------------------------------------------------------------

// The module with the real dnf of a sandbox: its dnf calls get the sandbox's options in front of
// the module's own arguments, which are recorded as the module gave them.
struct DnfModul {
  // Held by reference and used by every dnf call, so the sandbox has to be declared before this
  // object and outlive it. The runner also captures this object's own address, so it must stay
  // where it was built.
  testsupport::DnfSandbox& dnf;
  bool plugins;
  Modul t;
  std::mutex m;
  std::vector<std::vector<std::string>> aufrufe;

  DnfModul(testsupport::DnfSandbox& d, bool mit_plugins = true) : dnf(d), plugins(mit_plugins) {
    auto o = t.optionen();
    o.vorhanden = [](const std::string& n) { return n == "dnf" && programmVorhanden(n); };
    o.dateiVorhanden = [](const std::string&) { return false; };
    o.ausf = [this](const core::Context& c, const std::string& p, const std::vector<std::string>& a,
                    const std::vector<std::string>& e, const ZeilenHandler& z) {
      EXPECT_EQ(p, "dnf");
      {
        std::lock_guard lk(m);
        // Recorded before the sandbox's options are added, so tests compare what the module asked
        // for. The lock is needed because runs call this from their own task.
        aufrufe.push_back(a);
      }
      auto args = dnf.options(plugins);
      args.insert(args.end(), a.begin(), a.end());
      auto env = e;
      for (const auto& [k, v] : dnf.env()) env.push_back(k + "=" + v);
      return prozessAusfuehren(c, p, args, env, z);
    };
    t.m = New(o);
    t.m->SetSendFunc(t.fake.send());
  }
};

TEST(RealDnf, DiscoveryListsEachPendingPackageOnce) {
  if (auto why = testsupport::DnfSandbox::Missing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::DnfSandbox dnf;
  for (const char* p : {"tlx-probe", "tlx-old", "tlx-other"}) ASSERT_EQ(dnf.add({p, "1.0"}), "");
  ASSERT_EQ(dnf.dnf({"-y", "-q", "install", "tlx-probe", "tlx-old", "tlx-other"}), "");
  DnfModul d(dnf);
  auto none = d.t.cmd("check_os_updates");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ((*none)["count"], 0);
  EXPECT_FALSE(none->contains("updates"));

  // tlx-probe 2.0 also replaces tlx-other: dnf lists it as an update and again as obsoleting.
  ASSERT_EQ(dnf.add({"tlx-probe", "2.0", 0, 0, "tlx-other < 2.0"}), "");
  ASSERT_EQ(dnf.add({"tlx-new", "1.0", 0, 0, "tlx-old < 2.0"}), "");
  auto u = d.t.cmd("check_os_updates");
  ASSERT_TRUE(u) << u.error().text();
  std::vector<std::string> titel;
  for (const auto& e : (*u)["updates"]) titel.push_back(e["title"]);
  // dnf's order of ordinary updates and replacing packages is not part of what is tested, so both
  // sides are compared sorted. The replaced packages tlx-old and tlx-other must not show up, and
  // the architecture stays in the title.
  std::sort(titel.begin(), titel.end());
  EXPECT_EQ(titel, (std::vector<std::string>{"tlx-new.noarch", "tlx-probe.noarch"})) << core::dump(*u);
  EXPECT_EQ((*u)["count"], 2);
  std::lock_guard lk(d.m);
  EXPECT_EQ(d.aufrufe.back(), (std::vector<std::string>{"check-update", "--quiet"}));
}

// The module's run through the real dnf and rpm, against a repository and an installation root
// of the test's own.
TEST(RealDnf, UpgradeRunFromALocalRepository) {
  if (auto why = testsupport::DnfSandbox::Missing(); !why.empty()) GTEST_SKIP() << why;
  struct Fall {
    std::string name;
    std::vector<testsupport::DnfSandbox::Paket> neu;  // version 2.0 of packages installed at 1.0
    std::string outcome;
    int installed, failed;
    std::string fehler;
    std::vector<std::string> installiert;  // version 2.0 below the root afterwards
  };
  // The third and fourth values of a package are the exit codes of its scriptlets before and after
  // installation. A failure afterwards comes too late to stop rpm: the new version is in place,
  // dnf ends with 0 and the run is a success. A failure beforehand keeps the old version, so that
  // package counts as failed and the run is partial.
  std::vector<Fall> faelle = {
      {"clean upgrade", {{"tlx-probe", "2.0"}}, "success", 1, 0, "", {"tlx-probe"}},
      {"post scriptlet fails, the package stays", {{"tlx-post", "2.0", 0, 3}}, "success", 1, 0, "", {"tlx-post"}},
      {"pre scriptlet fails beside a good one",
       {{"tlx-probe", "2.0"}, {"tlx-pre", "2.0", 4}},
       "partial",
       1,
       1,
       "E-AP-34062: dnf upgrade endete mit Exit-Code 1: Error in PREIN scriptlet in rpm package tlx-pre",
       {"tlx-probe"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    testsupport::DnfSandbox dnf;
    std::vector<std::string> install = {"-y", "-q", "install"};
    for (const auto& p : f.neu) {
      ASSERT_EQ(dnf.add({p.name, "1.0"}), "");
      install.push_back(p.name);
    }
    ASSERT_EQ(dnf.dnf(install), "");
    for (const auto& p : f.neu) ASSERT_EQ(dnf.add(p), "");

    // Without plugins dnf has no needs-restarting command, so the call after the upgrade fails in
    // a known way on every machine, whatever is installed there.
    DnfModul d(dnf, false);
    ASSERT_TRUE(d.t.cmd("trigger_os_update"));
    ASSERT_TRUE(d.t.m->warteAufLaufende(180s));
    auto res = d.t.fake.von("os_updates_result");
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res[0]["outcome"], f.outcome) << core::dump(res[0]);
    EXPECT_EQ(res[0]["installed"], f.installed);
    EXPECT_EQ(res[0]["failed"], f.failed);
    EXPECT_EQ(res[0].value("error", "").substr(0, f.fehler.size()), f.fehler);
    for (const auto& e : res[0]["updates"]) {
      std::string title = e["title"];
      bool kaputt = title.starts_with("tlx-pre-");
      EXPECT_EQ(e["resultCode"], kaputt ? 4 : 2) << title;
      // One entry per package, also for one that dnf lists as failed in both versions.
      EXPECT_TRUE(title.ends_with("-2.0-1.noarch")) << title;
    }
    // Without the needs-restarting command dnf exits 1: that is no restart.
    EXPECT_EQ(res[0]["rebootRequired"], false);
    for (const auto& p : f.neu) {
      bool neu = std::find(f.installiert.begin(), f.installiert.end(), p.name) != f.installiert.end();
      // Asks the rpm database of the sandbox and not the module, so a package counted as installed
      // really is at 2.0 and a failed one is still at 1.0.
      EXPECT_EQ(dnf.installed(p.name), neu ? "2.0-1" : "1.0-1") << p.name;
    }
    std::vector<std::string> fortschritt;
    for (auto& p : d.t.fake.von("os_update_progress")) fortschritt.push_back(p["message"]);
    ASSERT_FALSE(fortschritt.empty());
    EXPECT_EQ(fortschritt[0], "dnf upgrade laeuft");
    EXPECT_NE(std::find_if(fortschritt.begin(), fortschritt.end(),
                           [](const std::string& m) { return m.starts_with("Upgrading        : "); }),
              fortschritt.end());
    std::lock_guard lk(d.m);
    ASSERT_GE(d.aufrufe.size(), 2u);
    EXPECT_EQ(d.aufrufe[0], (std::vector<std::string>{"-y", "upgrade"}));
    EXPECT_EQ(d.aufrufe[1], (std::vector<std::string>{"needs-restarting", "-r"}));
  }
}

// A package that dnf skips (its dependency is missing) is not reported as installed.
TEST(RealDnf, SkippedPackagesAreNotCountedAsInstalled) {
  if (auto why = testsupport::DnfSandbox::Missing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::DnfSandbox dnf;
  ASSERT_EQ(dnf.add({"tlx-probe", "1.0"}), "");
  ASSERT_EQ(dnf.add({"tlx-lonely", "1.0"}), "");
  ASSERT_EQ(dnf.dnf({"-y", "-q", "install", "tlx-probe", "tlx-lonely"}), "");
  ASSERT_EQ(dnf.add({"tlx-probe", "2.0"}), "");
  // Nothing provides the dependency in the last value, so dnf leaves this package at 1.0 and
  // upgrades the other.
  ASSERT_EQ(dnf.add({"tlx-lonely", "2.0", 0, 0, "", "tlx-not-in-any-repository"}), "");
  DnfModul d(dnf, false);
  ASSERT_TRUE(d.t.cmd("trigger_os_update"));
  ASSERT_TRUE(d.t.m->warteAufLaufende(180s));
  auto res = d.t.fake.von("os_updates_result");
  ASSERT_FALSE(res.empty());
  EXPECT_EQ(res[0]["outcome"], "success") << core::dump(res[0]);
  EXPECT_EQ(res[0]["installed"], 1);
  // The skipped package gets no entry at all. It is neither installed nor failed, and therefore
  // the run stays a success instead of becoming partial.
  ASSERT_EQ(res[0]["updates"].size(), 1u);
  EXPECT_EQ(res[0]["updates"][0]["title"], "tlx-probe-2.0-1.noarch");
  EXPECT_EQ(dnf.installed("tlx-lonely"), "1.0-1");
}

// needs-restarting of dnf-plugins-core: a core package updated since boot asks for a restart.
TEST(RealDnf, NeedsRestartingNamesTheCorePackages) {
  if (auto why = testsupport::DnfSandbox::Missing(); !why.empty()) GTEST_SKIP() << why;
  // A throwaway sandbox, made only to ask whether the plugin is there. Each case below then builds
  // its own.
  if (!testsupport::DnfSandbox().hasNeedsRestarting()) {
    GTEST_SKIP() << "dnf has no needs-restarting (scripts/install-deps.sh installs dnf-plugins-core)";
  }
  struct Fall {
    std::string name;
    bool kern;
  };
  for (const auto& f : {Fall{"a core package", true}, Fall{"no core package", false}}) {
    SCOPED_TRACE(f.name);
    testsupport::DnfSandbox dnf;
    // The list of core packages is fixed in the plugin and holds real ones such as the kernel or
    // glibc, so the test package has to be declared one. The two cases differ in nothing else, so
    // the flag at the end can only come from this.
    if (f.kern) dnf.treatAsCore("tlx-probe");
    ASSERT_EQ(dnf.add({"tlx-probe", "1.0"}), "");
    ASSERT_EQ(dnf.dnf({"-y", "-q", "install", "tlx-probe"}), "");
    ASSERT_EQ(dnf.add({"tlx-probe", "2.0"}), "");
    DnfModul d(dnf);
    ASSERT_TRUE(d.t.cmd("trigger_os_update"));
    ASSERT_TRUE(d.t.m->warteAufLaufende(180s));
    auto res = d.t.fake.von("os_updates_result");
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res[0]["outcome"], "success") << core::dump(res[0]);
    EXPECT_EQ(res[0]["rebootRequired"], f.kern);
  }
}

}  // namespace
}  // namespace tlx::modules::system_updates

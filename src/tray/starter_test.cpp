#include "tray/starter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file.h"

using namespace tlx;
namespace fs = std::filesystem;

namespace {

struct FakeSitzung {
  std::string id, uid, name, remote = "no", typ = "x11", klasse = "user", state = "active", display = ":0";
};

// logind as loginctl shows it, a /proc tree of symlinks and files, and starts that are recorded.
class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("starter_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "opt");
    fs::create_directories(dir / "proc");
    fs::create_directories(dir / "run" / "1000");
    agent = (dir / "opt" / "telvarinox-agent").string();
    tray = (dir / "opt" / "telvarinox-agent-tray").string();
    std::ofstream(agent) << "agent";
    std::ofstream(tray) << "tray";
    std::ofstream(dir / "run" / "1000" / "bus") << "";
    std::ofstream(dir / "run" / "1000" / "wayland-0") << "";
    std::ofstream(dir / "run" / "1000" / "wayland-0.lock") << "";
  }
  void TearDown() override { fs::remove_all(dir); }

  tray::Starter starter(bool als_dienst = true) {
    tray::Starter::Optionen o;
    o.agent_exe = agent;
    o.autostart_dir = (dir / "autostart").string();
    o.als_dienst = als_dienst;
    o.system.proc = (dir / "proc").string();
    o.systemd_laufzeit = (dir / "run" / "systemd" / "system").string();
    o.systemd_run = (dir / "bin" / "systemd-run").string();
    o.system.ausfuehren = [this](const core::Context&, const core::ProcessSpec& p) -> core::Result<core::ProcessResult> {
      aufrufe.push_back(p.argv);
      if (p.argv.at(0) != "loginctl") return core::fail("unexpected " + p.argv[0]);
      core::ProcessResult r;
      r.exit_code = 0;
      if (p.argv.at(1) == "list-sessions") {
        if (!logind_da) return core::fail("start loginctl: No such file or directory", core::ErrorKind::not_found);
        for (const auto& s : sitzungen) r.out += " " + s.id + " " + s.uid + " " + s.name + " seat0 tty2\n";
      } else if (p.argv.at(1) == "show-session") {
        for (const auto& s : sitzungen) {
          if (s.id != p.argv.at(2)) continue;
          r.out = "User=" + s.uid + "\nName=" + s.name + "\nRemote=" + s.remote + "\nType=" + s.typ +
                  "\nClass=" + s.klasse + "\nState=" + s.state + "\nDisplay=" + s.display + "\n";
        }
      } else if (p.argv.at(1) == "show-user") {
        r.out = "RuntimePath=" + (dir / "run" / p.argv.at(2)).string() + "\n";
      }
      return r;
    };
    o.system.starten = [this](const platform::BenutzerStart& s) -> core::Status {
      starts.push_back(s);
      return {};
    };
    o.system.signal = [this](pid_t pid, int sig) {
      signale.emplace_back(pid, sig);
      return 0;
    };
    return tray::Starter(o);
  }

  // A process in the fake /proc.
  void prozess(int pid, const std::string& exe, int uid, const std::string& sitzung,
               std::vector<std::string> argv = {}) {
    fs::path p = dir / "proc" / std::to_string(pid);
    fs::create_directories(p);
    fs::create_symlink(exe, p / "exe");
    std::ofstream(p / "status") << "Name:\tx\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid << "\n";
    std::string cmd;
    if (argv.empty()) argv = {exe};
    for (const auto& a : argv) cmd += a + '\0';
    std::ofstream(p / "cmdline", std::ios::binary) << cmd;
    std::string env = "PATH=/usr/bin";
    env += '\0';
    if (!sitzung.empty()) env += "XDG_SESSION_ID=" + sitzung + '\0';
    std::ofstream(p / "environ", std::ios::binary) << env;
  }

  fs::path dir;
  std::string agent, tray;
  bool logind_da = true;
  std::vector<FakeSitzung> sitzungen;
  std::vector<std::vector<std::string>> aufrufe;
  std::vector<platform::BenutzerStart> starts;
  std::vector<std::pair<pid_t, int>> signale;
};

}  // namespace

TEST_F(StarterTest, StartsOnlyWhereAUsersDesktopHasNone) {
  sitzungen = {
      {"2", "1000", "anna"},                                   // has a tray
      {"5", "1001", "bert", "no", "wayland", "user", "active", ""},
      {"7", "1002", "carl", "yes"},                            // remote
      {"8", "0", "root"},                                      // root's own desktop
      {"9", "1003", "dora", "no", "tty"},                      // text console
      {"c1", "1004", "greeter", "no", "x11", "greeter"},       // login screen
      {"11", "1005", "emil", "no", "x11", "user", "online"},   // switched away
  };
  prozess(4242, tray, 1000, "2");
  prozess(4300, "/usr/bin/bash", 1001, "5");
  auto s = starter();
  ASSERT_TRUE(s.StartInActiveSessions(core::Context()));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].uid, 1001u);
  EXPECT_EQ(starts[0].argv, std::vector<std::string>{tray});
  std::string run = (dir / "run" / "1001").string();
  EXPECT_EQ(starts[0].env.at("XDG_RUNTIME_DIR"), run);
  EXPECT_EQ(starts[0].env.at("XDG_SESSION_ID"), "5");
  EXPECT_FALSE(starts[0].env.contains("DISPLAY"));
  EXPECT_FALSE(starts[0].env.contains("WAYLAND_DISPLAY"));  // no socket in that runtime dir
  EXPECT_FALSE(starts[0].env.contains("DBUS_SESSION_BUS_ADDRESS"));
  for (const auto& a : aufrufe) {
    for (const auto& arg : a) EXPECT_EQ(arg.find(';'), std::string::npos);
  }
}

TEST_F(StarterTest, SessionEnvironmentAndTheSpawnerAfterAKill) {
  sitzungen = {{"3", "1000", "anna", "no", "wayland", "user", "active", ":1"}};
  auto s = starter();
  ASSERT_TRUE(s.StartInActiveSessions(core::Context()));
  ASSERT_EQ(starts.size(), 1u);
  std::string run = (dir / "run" / "1000").string();
  EXPECT_EQ(starts[0].env, (std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run + "/bus"},
                                                               {"DISPLAY", ":1"},
                                                               {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                               {"WAYLAND_DISPLAY", "wayland-0"},
                                                               {"XDG_RUNTIME_DIR", run},
                                                               {"XDG_SESSION_ID", "3"},
                                                               {"XDG_SESSION_TYPE", "wayland"}}));
  // Running now (the file was replaced on disk meanwhile): nothing more is started.
  prozess(5000, tray + " (deleted)", 1000, "3");
  ASSERT_TRUE(s.StartInActiveSessions(core::Context()));
  EXPECT_EQ(starts.size(), 1u);
  // Killed: the next round starts it again.
  fs::remove_all(dir / "proc" / "5000");
  ASSERT_TRUE(s.StartInActiveSessions(core::Context()));
  EXPECT_EQ(starts.size(), 2u);
}

TEST_F(StarterTest, FallsBackToTheAgentAndCountsItsTray) {
  fs::remove(tray);
  sitzungen = {{"2", "1000", "anna"}, {"4", "1001", "bert"}};
  prozess(600, agent, 1001, "4", {agent, "--tray"});
  prozess(601, agent, 0, "", {agent, "--service"});  // the service itself is no tray
  auto s = starter();
  ASSERT_TRUE(s.StartInActiveSessions(core::Context()));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].uid, 1000u);
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{agent, "--tray"}));
}

TEST_F(StarterTest, NoSessionOrNoLogind) {
  auto s = starter();
  auto st = s.StartInActiveSessions(core::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "keine aktive Benutzer-Session gefunden");
  logind_da = false;
  EXPECT_FALSE(s.StartInActiveSessions(core::Context()));
  EXPECT_TRUE(starts.empty());
}

TEST_F(StarterTest, StopsOnlyTheProcessesOfTheTrayFile) {
  prozess(700, tray, 1000, "2");
  prozess(701, tray + " (deleted)", 1001, "4");
  prozess(702, agent, 1001, "4", {agent, "--tray"});
  prozess(703, agent, 0, "", {agent, "--service"});
  prozess(704, "/usr/bin/telvarinox-agent-tray", 1000, "2");  // another installation's
  auto s = starter();
  ASSERT_TRUE(s.TraysBeenden());
  std::sort(signale.begin(), signale.end());
  EXPECT_EQ(signale, (std::vector<std::pair<pid_t, int>>{{700, SIGTERM}, {701, SIGTERM}, {702, SIGTERM}}));

  // Restart for an update: stopped, then started anew.
  signale.clear();
  sitzungen = {{"2", "1000", "anna"}};
  fs::remove_all(dir / "proc");
  fs::create_directories(dir / "proc");
  prozess(800, tray, 1000, "2");
  platform::TrayBegleiter& b = s;
  EXPECT_EQ(b.DateiName(), "telvarinox-agent-tray");
  ASSERT_TRUE(b.NeuStarten(core::Context()));  // the fake process stays in /proc: counted, not started
  EXPECT_EQ(signale.size(), 1u);
}

TEST_F(StarterTest, AutostartEntryWrittenRestoredAndRemoved) {
  auto s = starter();
  ASSERT_TRUE(s.AutostartSchreiben(core::Context()));
  auto text = core::read_file(s.AutostartPfad());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"" + tray + "\"\n"), std::string::npos) << *text;
  EXPECT_EQ(*core::file_mode(s.AutostartPfad()) & 0777, 0644u);

  fs::remove(s.AutostartPfad());
  starter(false).EnsureAutostart(core::Context());  // a console run leaves it alone
  EXPECT_FALSE(fs::exists(s.AutostartPfad()));
  s.EnsureAutostart(core::Context());
  EXPECT_TRUE(fs::exists(s.AutostartPfad()));

  prozess(900, tray, 1000, "2");
  s.CleanupAutostart(core::Context());
  EXPECT_FALSE(fs::exists(s.AutostartPfad()));
  EXPECT_EQ(signale, (std::vector<std::pair<pid_t, int>>{{900, SIGTERM}}));
  s.CleanupAutostart(core::Context());  // nothing left to remove: no failure
}

TEST_F(StarterTest, UnderSystemdTheTrayGoesIntoAScopeOfTheUsersManager) {
  sitzungen = {{"2", "1000", "anna"}, {"4", "1001", "bert"}};
  std::string run_prog = (dir / "bin" / "systemd-run").string();
  auto s = starter();
  // No systemd here: the plain start.
  ASSERT_TRUE(s.StartInActiveSessions(core::Context()));
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].argv, std::vector<std::string>{tray});

  // systemd with its systemd-run; anna's manager runs, bert has none: his tray starts plainly.
  fs::create_directories(dir / "run" / "systemd" / "system");
  fs::create_directories(dir / "bin");
  std::ofstream(run_prog) << "";
  fs::create_directories(dir / "run" / "1000" / "systemd");
  std::ofstream(dir / "run" / "1000" / "systemd" / "private") << "";
  starts.clear();
  ASSERT_TRUE(s.StartInActiveSessions(core::Context()));
  ASSERT_EQ(starts.size(), 2u);
  std::sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
  EXPECT_EQ(starts[0].uid, 1000u);
  EXPECT_EQ(starts[0].argv,
            (std::vector<std::string>{run_prog, "--user", "--scope", "--quiet", "--collect", "--", tray}));
  EXPECT_EQ(starts[0].env.at("XDG_RUNTIME_DIR"), (dir / "run" / "1000").string());
  EXPECT_EQ(starts[1].uid, 1001u);
  EXPECT_EQ(starts[1].argv, std::vector<std::string>{tray});
}

TEST_F(StarterTest, InstallCreatesTheTrayGroupOnce) {
  std::vector<int> codes = {0, 9, 10};
  size_t i = 0;
  auto o = tray::Starter::Optionen{};
  o.agent_exe = agent;
  o.system.ausfuehren = [&](const core::Context&, const core::ProcessSpec& p) -> core::Result<core::ProcessResult> {
    aufrufe.push_back(p.argv);
    core::ProcessResult r;
    r.exit_code = codes.at(i++);
    r.err = "groupadd: kaputt";
    return r;
  };
  tray::Starter g(o);
  EXPECT_TRUE(g.TrayGruppeAnlegen(core::Context()));
  EXPECT_TRUE(g.TrayGruppeAnlegen(core::Context()));  // exists already
  auto st = g.TrayGruppeAnlegen(core::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "groupadd: exit 10 (groupadd: kaputt)");
  EXPECT_EQ(aufrufe.at(0), (std::vector<std::string>{"groupadd", "--system", "telvarinox-tray"}));
}

TEST(DesktopArgument, QuotedSoThePathSurvives) {
  EXPECT_EQ(tray::DesktopArgument("/opt/mein agent/telvarinox-agent-tray"), "\"/opt/mein agent/telvarinox-agent-tray\"");
  EXPECT_EQ(tray::DesktopArgument("/opt/a$b\"c`d\\e%f"), "\"/opt/a\\\\$b\\\\\"c\\\\`d\\\\\\\\e%%f\"");
}

TEST(StartAlsBenutzer, NeverAsRoot) {
  auto st = platform::StartAlsBenutzer({{"/bin/true"}, 0, {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "tray wird nicht als root gestartet");
}

TEST(StartAlsBenutzer, RunsAsTheUserInAGroupOfItsOwn) {
  fs::path d = fs::temp_directory_path() / ("start_als_" + std::to_string(::getpid()));
  fs::create_directories(d);
  fs::permissions(d, fs::perms::all);
  std::string f = (d / "aus").string();
  ASSERT_TRUE(platform::StartAlsBenutzer(
      {{"/bin/sh", "-c", "echo $(id -u) $$ $(cut -d' ' -f5,6 /proc/$$/stat) \"$DISPLAY\" $GEHEIM > " + f + ".tmp; mv " +
                             f + ".tmp " + f},
       65534,
       {{"DISPLAY", ":7"}}}));
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    if (auto t = core::read_file(f)) text = *t;
    else ::usleep(10000);
  }
  fs::remove_all(d);
  std::istringstream in(text);
  std::string uid, pid, pgrp, sid, display;
  in >> uid >> pid >> pgrp >> sid >> display;
  EXPECT_EQ(uid, "65534");
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(display, ":7");
  auto fehlt = platform::StartAlsBenutzer({{"/gibt/es/nicht"}, 65534, {}});
  ASSERT_FALSE(fehlt);
  EXPECT_NE(fehlt.error().text().find("start /gibt/es/nicht"), std::string::npos);
}

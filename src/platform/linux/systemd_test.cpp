#include "platform/linux/systemd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/file.h"
#include "platform/dienst_fakes_test.h"
#include "support/log_capture.h"

using namespace tlx;
using namespace std::chrono_literals;
using namespace tlx::platform::testing;
using platform::Systemd;
namespace fs = std::filesystem;

namespace {

const char* const kExe = "/opt/telvarinox/telvarinox-agent";

core::ProcessResult ausgabe(std::string out, int exit_code = 0, std::string err = "") {
  core::ProcessResult r;
  r.exit_code = exit_code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Stands in for systemctl: records each argument list and answers from a table.
class FakeSystemctl {
 public:
  platform::Ausfuehrer Ausfuehrer() {
    return [this](const core::Context&, const core::ProcessSpec& proc) -> core::Result<core::ProcessResult> {
      EXPECT_EQ(proc.argv.at(0), "systemctl");
      EXPECT_TRUE(proc.timeout.has_value());
      std::string args;
      for (size_t i = 1; i < proc.argv.size(); ++i) args += (i > 1 ? " " : "") + proc.argv[i];
      std::lock_guard lk(mu_);
      aufrufe_.push_back(args);
      auto it = antworten_.find(args);
      if (it == antworten_.end()) return ausgabe("");
      return it->second;
    };
  }
  void Antwort(const std::string& args, core::Result<core::ProcessResult> r) {
    std::lock_guard lk(mu_);
    antworten_.insert_or_assign(args, std::move(r));
  }
  std::vector<std::string> Aufrufe() {
    std::lock_guard lk(mu_);
    return std::exchange(aufrufe_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> aufrufe_;
  std::map<std::string, core::Result<core::ProcessResult>> antworten_;
};

using Aufrufe = std::vector<std::string>;

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir = fs::temp_directory_path() / ("tlx-systemd-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir / "etc");
    fs::create_directories(dir / "run");
  }
  void TearDown() override { fs::remove_all(dir); }

  Systemd Machen() {
    return Systemd({.exe = kExe,
                    .unit_dir = (dir / "etc").string(),
                    .runtime_dir = (dir / "run").string(),
                    .ausfuehren = sc.Ausfuehrer()});
  }
  std::string Lesen(const std::string& pfad) { return core::read_file(pfad).value_or("<fehlt>"); }

  fs::path dir;
  FakeSystemctl sc;
  core::Context ctx;
};

}  // namespace

TEST(UnitText, Golden) {
  EXPECT_EQ(platform::UnitText(kExe),
            "# telvarinox Platform Agent — manages modules and communicates with the telvarinox platform\n"
            "[Unit]\n"
            "Description=telvarinox Agent\n"
            "Documentation=file:/usr/share/doc/telvarinox-agent/README.md.gz https://telvarinox.invalid/\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "# Lifted by the agent itself (drop-in 50-freigabe.conf) while its release window is open.\n"
            "RefuseManualStop=yes\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/opt/telvarinox/telvarinox-agent --service\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=90\n"
            "# Records also go to standard error, with their priority in front, for the journal.\n"
            "StandardError=journal\n"
            "SyslogIdentifier=telvarinox-agent\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitText, ExecStartSurvivesSystemdsQuoting) {
  struct Fall {
    std::string exe, exec_start;
  } faelle[] = {
      {"/opt/my agent/bin", "\"/opt/my agent/bin\""},
      {"/opt/100%/agent", "/opt/100%%/agent"},
      {"/opt/$HOME/agent", "/opt/$$HOME/agent"},
      {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
  };
  for (const auto& f : faelle) {
    EXPECT_NE(platform::UnitText(f.exe).find("\nExecStart=" + f.exec_start + " --service\n"), std::string::npos) << f.exe;
  }
}

TEST_F(SystemdTest, InstallWritesEnablesAndRefusesASecondTime) {
  Systemd sd = Machen();
  ASSERT_TRUE(sd.Install(ctx));
  EXPECT_EQ(sd.UnitPfad(), (dir / "etc" / "telvarinox-agent.service").string());
  EXPECT_EQ(Lesen(sd.UnitPfad()), platform::UnitText(kExe));
  EXPECT_EQ(sc.Aufrufe(), (Aufrufe{"daemon-reload", "enable telvarinox-agent"}));

  ASSERT_TRUE(core::write_file(sd.UnitPfad(), "von Hand geaendert", 0644));
  auto st = sd.Install(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "service telvarinox-agent already exists");
  EXPECT_EQ(Lesen(sd.UnitPfad()), "von Hand geaendert");
  EXPECT_EQ(sc.Aufrufe(), Aufrufe{});
}

TEST_F(SystemdTest, InstallLeavesNothingBehindWhenEnableFails) {
  Systemd sd = Machen();
  sc.Antwort("enable telvarinox-agent", ausgabe("", 1, "Failed to enable unit: Access denied\n"));
  auto st = sd.Install(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "systemctl enable telvarinox-agent: exit status 1 (Failed to enable unit: Access denied)");
  EXPECT_FALSE(fs::exists(sd.UnitPfad()));
  EXPECT_EQ(sc.Aufrufe(), (Aufrufe{"daemon-reload", "enable telvarinox-agent", "daemon-reload"}));
}

TEST_F(SystemdTest, UninstallDisablesAndRemovesWhatIsOurs) {
  Systemd sd = Machen();
  auto st = sd.Uninstall(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "service telvarinox-agent is not installed");
  EXPECT_EQ(sc.Aufrufe(), Aufrufe{});

  ASSERT_TRUE(sd.Install(ctx));
  ASSERT_TRUE(sd.DaclZuruecksetzen(ctx));
  sc.Aufrufe();
  sc.Antwort("disable telvarinox-agent", ausgabe("", 1, "Failed to disable unit\n"));
  st = sd.Uninstall(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "systemctl disable telvarinox-agent: exit status 1 (Failed to disable unit)");
  EXPECT_TRUE(fs::exists(sd.UnitPfad()));

  sc.Antwort("disable telvarinox-agent", ausgabe(""));
  sc.Aufrufe();
  ASSERT_TRUE(sd.Uninstall(ctx));
  EXPECT_EQ(sc.Aufrufe(), (Aufrufe{"disable telvarinox-agent", "daemon-reload"}));
  EXPECT_FALSE(fs::exists(sd.UnitPfad()));
  EXPECT_FALSE(fs::exists(fs::path(sd.FreigabePfad(true)).parent_path()));
}

TEST_F(SystemdTest, HardeningChecksTheUnitAndResetLiftsItForGood) {
  Systemd sd = Machen();
  EXPECT_EQ(sd.DaclHaerten(ctx).error().text(), "service telvarinox-agent is not installed");
  EXPECT_EQ(sd.DaclZuruecksetzen(ctx).error().text(), "service telvarinox-agent is not installed");
  ASSERT_TRUE(sd.Install(ctx));
  sc.Aufrufe();

  EXPECT_TRUE(sd.DaclHaerten(ctx));
  EXPECT_EQ(sc.Aufrufe(), Aufrufe{});

  ASSERT_TRUE(sd.DaclZuruecksetzen(ctx));
  EXPECT_EQ(sd.FreigabePfad(true), (dir / "etc" / "telvarinox-agent.service.d" / "50-freigabe.conf").string());
  EXPECT_EQ(Lesen(sd.FreigabePfad(true)), "[Unit]\nRefuseManualStop=no\n");
  EXPECT_EQ(sc.Aufrufe(), Aufrufe{"daemon-reload"});

  ASSERT_TRUE(sd.DaclHaerten(ctx));
  EXPECT_FALSE(fs::exists(sd.FreigabePfad(true)));
  EXPECT_EQ(sc.Aufrufe(), Aufrufe{"daemon-reload"});

  ASSERT_TRUE(core::write_file(sd.UnitPfad(), "[Unit]\nRefuseManualStop=no\n", 0644));
  EXPECT_EQ(sd.DaclHaerten(ctx).error().text(), sd.UnitPfad() + ": RefuseManualStop=yes fehlt");
}

TEST_F(SystemdTest, ReleaseDropInFollowsTheWindowAndIsTouchedOnlyOnChanges) {
  Systemd sd = Machen();
  const std::string drop_in = sd.FreigabePfad(false);
  EXPECT_EQ(drop_in, (dir / "run" / "telvarinox-agent.service.d" / "50-freigabe.conf").string());
  struct Schritt {
    bool stop_angenommen;
    bool reload_scheitert;
    bool ok;
    bool drop_in_da;
    Aufrufe aufrufe;
  } schritte[] = {
      {false, false, true, false, {}},
      {true, false, true, true, {"daemon-reload"}},
      {true, false, true, true, {}},
      {false, true, false, false, {"daemon-reload"}},
      {false, false, true, false, {"daemon-reload"}},  // the failed reload is made up for
      {false, false, true, false, {}},
      {true, false, true, true, {"daemon-reload"}},
  };
  int i = 0;
  for (const auto& s : schritte) {
    SCOPED_TRACE(i++);
    sc.Antwort("daemon-reload", s.reload_scheitert ? ausgabe("", 1) : ausgabe(""));
    EXPECT_EQ(bool(sd.FreigabeAnwenden(ctx, s.stop_angenommen)), s.ok);
    EXPECT_EQ(fs::exists(drop_in), s.drop_in_da);
    EXPECT_EQ(sc.Aufrufe(), s.aufrufe);
  }
  EXPECT_EQ(Lesen(drop_in), "[Unit]\nRefuseManualStop=no\n");
}

TEST_F(SystemdTest, WithoutSystemdsRuntimeFolderNothingIsMadeUp) {
  // Other programs take that folder as the sign that systemd runs.
  fs::remove_all(dir / "run");
  Systemd sd = Machen();
  auto st = sd.FreigabeAnwenden(ctx, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "systemd laeuft nicht (" + (dir / "run").string() + " fehlt)");
  EXPECT_FALSE(fs::exists(dir / "run"));
  EXPECT_TRUE(sd.FreigabeAnwenden(ctx, false));  // nothing to withdraw
  EXPECT_EQ(sc.Aufrufe(), Aufrufe{});
}

TEST(Herunterfahren, ParsesSystemdsAnswers) {
  struct Fall {
    const char* zustand;
    const char* jobs;
    bool herunterfahren;
  } faelle[] = {
      {"stopping\n", "", true},
      {"running\n", "", false},
      {"degraded\n", "", false},
      {"running\n", "  412 reboot.target                 start waiting\n", true},
      {"running\n", "412 poweroff.target start waiting\n413 telvarinox-agent.service stop running\n", true},
      {"running\n", "7 shutdown.target start waiting", true},
      {"running\n", "8 halt.target start waiting\n", true},
      {"running\n", "9 kexec.target start waiting\n", true},
      {"running\n", "413 telvarinox-agent.service stop running\n", false},
      {"running\n", "414 reboot.target stop waiting\n", false},
      {"running\n", "415 reboot.target.wants start waiting\n", false},
      {"running\n", "garbage\n\n", false},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(platform::IstHerunterfahren(f.zustand, f.jobs), f.herunterfahren) << f.zustand << f.jobs;
  }
}

TEST_F(SystemdTest, HerunterfahrenAsksSystemctl) {
  Systemd sd = Machen();
  sc.Antwort("is-system-running", ausgabe("stopping\n", 1));
  EXPECT_EQ(sd.Herunterfahren(ctx), true);
  EXPECT_EQ(sc.Aufrufe(), Aufrufe{"is-system-running"});

  sc.Antwort("is-system-running", ausgabe("degraded\n", 1));
  sc.Antwort("list-jobs --no-legend", ausgabe("5 reboot.target start waiting\n"));
  EXPECT_EQ(sd.Herunterfahren(ctx), true);
  EXPECT_EQ(sc.Aufrufe(), (Aufrufe{"is-system-running", "list-jobs --no-legend"}));

  sc.Antwort("list-jobs --no-legend", ausgabe(""));
  EXPECT_EQ(sd.Herunterfahren(ctx), false);

  sc.Antwort("is-system-running", core::fail("start systemctl: No such file or directory", core::ErrorKind::not_found));
  auto r = sd.Herunterfahren(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "systemctl is-system-running: start systemctl: No such file or directory ()");
  EXPECT_TRUE(core::is(r.error(), core::ErrorKind::not_found));
}

TEST_F(SystemdTest, SigtermIsTheStopControl) {
  ASSERT_TRUE(platform::CatchStopSignals());
  struct Fall {
    const char* name;
    bool frei;
    const char* zustand;
    const char* jobs;
    const char* grund;
  } faelle[] = {
      {"systemctl stop im Fenster", true, "running\n", "", "stop mit Freigabe"},
      {"herunterfahren", false, "stopping\n", "", "herunterfahren"},
      {"neustart in der Warteschlange", false, "running\n", "3 reboot.target start waiting\n", "herunterfahren"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Systemd sd = Machen();
    sc.Antwort("is-system-running", ausgabe(f.zustand, 1));
    sc.Antwort("list-jobs --no-legend", ausgabe(f.jobs));
    FakeProgramm prog;
    FakeQuelle quelle;
    quelle.frei = f.frei;
    Lauf lauf([&](const core::Context& c) { return platform::SystemdDienstAusfuehren(c, prog, quelle, sd, 1h).value_or(-2); });
    ::raise(SIGTERM);
    EXPECT_EQ(lauf.Ende(), 0);
    EXPECT_EQ(prog.Aufrufe(), (Aufrufe{"Start", std::string("VorBeenden ") + f.grund, "Stop"}));
    // Opening the window at start lifted RefuseManualStop; nothing else was reloaded.
    auto aufrufe = sc.Aufrufe();
    EXPECT_EQ(std::count(aufrufe.begin(), aufrufe.end(), "daemon-reload"), f.frei ? 1 : 0);
    EXPECT_EQ(fs::exists(sd.FreigabePfad(false)), f.frei);
    fs::remove_all(dir / "run" / "telvarinox-agent.service.d");
  }
}

TEST_F(SystemdTest, SigtermOutsideTheWindowIsRefused) {
  testsupport::LogCapture logs;
  ASSERT_TRUE(platform::CatchStopSignals());
  Systemd sd = Machen();
  sc.Antwort("is-system-running", ausgabe("running\n"));
  FakeProgramm prog;
  FakeQuelle quelle;
  Lauf lauf([&](const core::Context& c) { return platform::SystemdDienstAusfuehren(c, prog, quelle, sd, 1h).value_or(-2); });
  ::raise(SIGTERM);
  auto bis = std::chrono::steady_clock::now() + kGeduld;
  while (!logs->find("dienst: Stop ohne Freigabe abgewiesen") && std::chrono::steady_clock::now() < bis) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(logs->find("dienst: Stop ohne Freigabe abgewiesen"));
  EXPECT_TRUE(lauf.Laeuft());
  EXPECT_EQ(prog.Aufrufe(), Aufrufe{"Start"});
  lauf.cancel();
  EXPECT_EQ(lauf.Ende(), 0);
}

TEST(IsService, OnlyTheUnitsOwnSignsMakeAService) {
  const char* unit = "telvarinox-agent.service";
  const char* v2 = "0::/system.slice/telvarinox-agent.service\n";
  const char* v1 =
      "12:pids:/system.slice/telvarinox-agent.service\n1:name=systemd:/system.slice/telvarinox-agent.service\n";
  struct Fall {
    const char* name;
    bool flag, invocation_id;
    const char* cgroup;
    bool dienst;
  } faelle[] = {
      {"unit with --service", true, false, "", true},
      {"our unit without the flag (cgroup v2)", false, true, v2, true},
      {"our unit without the flag (cgroup v1)", false, true, v1, true},
      {"console whose starter ended (parent PID 1, no systemd)", false, false, "0::/\n", false},
      {"script of another service", false, true, "0::/system.slice/deploy.service\n", false},
      {"terminal of a desktop session",
       false, true, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/vte-spawn-1.scope\n", false},
      {"another unit whose name ends in ours", false, true, "0::/system.slice/x-telvarinox-agent.service\n", false},
      {"cgroup of our unit but no INVOCATION_ID", false, false, v2, false},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(platform::IsService(f.flag, f.invocation_id, f.cgroup, unit), f.dienst) << f.name;
  }
}

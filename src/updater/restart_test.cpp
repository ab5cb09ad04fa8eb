#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "core/file.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "updater/apply.h"

namespace tlx::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::eventually;

// An updater whose restart is recorded instead of done: the child processes it would run, the
// detached start, the exit.
class Neustart : public ::testing::Test {
 protected:
  std::string dir = fs::temp_directory_path() / ("tlx-restart-" + std::to_string(::getpid()));
  std::string agent = dir + "/telvarinox-agent";

  struct Protokoll {
    std::mutex mu;
    std::vector<std::string> schritte;  // "vor", "run <argv...>", "detach <argv...>", "exit <code>"
    std::string cwd;
    void add(std::string s) {
      std::lock_guard lk(mu);
      schritte.push_back(std::move(s));
    }
    std::vector<std::string> get() {
      std::lock_guard lk(mu);
      return schritte;
    }
  };
  Protokoll p;
  // Answers of the injected runner by the unit asked about; systemd-run answers run_exit.
  std::map<std::string, std::string> load_state;
  int run_exit = 0;
  bool detach_fails = false;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(core::write_file(agent, "#!/bin/sh\necho telvarinox-agent 1.0.0.392\n", 0755));
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  }

  std::unique_ptr<Updater> make(const std::string& exe = "") {
    auto u = std::make_unique<Updater>("http://127.0.0.1:1", "1.0.0.392", "2026-10-26T01:56:43Z",
                                       std::vector<std::string>{});
    std::string path = exe.empty() ? agent : exe;
    u->exePathFn = [path]() -> core::Result<std::string> { return path; };
    u->eigeneArgumente = [] { return std::vector<std::string>{"--a", "b c"}; };
    u->SetVorNeustart([this] { p.add("vor"); });
    u->ausfuehren = [this](const core::Context&, const core::ProcessSpec& spec) -> core::Result<core::ProcessResult> {
      p.add("run " + joined(spec.argv));
      core::ProcessResult r;
      r.exit_code = 0;
      if (spec.argv.at(0) == "systemctl") {
        auto it = load_state.find(spec.argv.back());
        r.out = (it == load_state.end() ? "not-found" : it->second) + "\n";
      } else {
        r.exit_code = run_exit;
        if (run_exit != 0) r.err = "Failed to start transient service unit";
      }
      return r;
    };
    u->abkoppeln = [this](const core::ProcessSpec& spec) -> core::Result<pid_t> {
      p.add("detach " + joined(spec.argv));
      {
        std::lock_guard lk(p.mu);
        p.cwd = spec.cwd;
      }
      if (detach_fails) return core::fail("start " + spec.argv.at(0) + ": Permission denied");
      return 77;
    };
    u->beenden = [this](int code) { p.add("exit " + std::to_string(code)); };
    u->zeiten.neustartVerzug = 20ms;
    u->zeiten.watcherNeustartVerzug = 20ms;
    return u;
  }
  bool exited() {
    return eventually([&] {
      auto s = p.get();
      return !s.empty() && s.back().starts_with("exit");
    });
  }
};

size_t anzahl(const testsupport::LogCapture& logs, std::string_view msg) {
  size_t n = 0;
  for (const auto& r : logs->records()) n += r.msg == msg;
  return n;
}

TEST(CheckerIntervall, BelowFiveMinutesTheFourHourDefault) {
  EXPECT_EQ(checkerIntervall(60s), std::chrono::steady_clock::duration(4h));
  EXPECT_EQ(checkerIntervall(299s), std::chrono::steady_clock::duration(4h));
  EXPECT_EQ(checkerIntervall(300s), std::chrono::steady_clock::duration(300s));
  EXPECT_EQ(checkerIntervall(900s), std::chrono::steady_clock::duration(900s));
}

TEST_F(Neustart, ConsoleRunStartsADetachedCopyWithItsArgumentsAndExits) {
  auto u = make();
  u->SetAlsDienst(false);
  load_state["telvarinox-agent.service"] = "loaded";  // installed, but this process is not it
  auto r = u->Restart(core::Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (core::json{{"status", "scheduled"}, {"willRestart", true}, {"delaySeconds", 5}}));
  ASSERT_TRUE(exited());
  // A second trigger (the disk watcher, another command) finds the restart under way.
  u->triggerRestart("");
  EXPECT_THAT(p.get(), ElementsAre("vor", "detach " + agent + " --a b c", "exit 0"));
  EXPECT_EQ(p.cwd, dir);
}

TEST_F(Neustart, UnderSystemdATransientUnitRestartsTheService) {
  struct Case {
    std::string exe;
    std::map<std::string, std::string> units;
    int run_exit;
    std::vector<std::string> want;
  };
  const std::string helper =
      "--collect --quiet -- /bin/sh -c sleep 3; systemctl stop -- \"$1\"; sleep 5; systemctl start -- \"$1\"; "
      "sleep 10; systemctl start -- \"$1\" telvarinox-neustart ";
  const std::string ask = "run systemctl show --property=LoadState --value -- ";
  Case cases[] = {
      {"telvarinox-agent", {{"telvarinox-agent.service", "loaded"}}, 0,
       {"vor", ask + "telvarinox-agent.service", "run systemd-run", "exit 0"}},
      // The executable's own name, ".exe" dropped, is the second candidate.
      {"foo.exe", {{"foo.service", "loaded"}}, 0,
       {"vor", ask + "telvarinox-agent.service", ask + "foo.service", "run systemd-run", "exit 0"}},
      // A name no unit can have is never handed to systemctl.
      {"x;reboot", {}, 0, {"vor", ask + "telvarinox-agent.service", "detach", "exit 0"}},
      // The helper does not start: the agent starts a copy of itself instead.
      {"telvarinox-agent", {{"telvarinox-agent.service", "loaded"}}, 1,
       {"vor", ask + "telvarinox-agent.service", "run systemd-run", "detach", "exit 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    p.schritte.clear();
    load_state = c.units;
    run_exit = c.run_exit;
    std::string exe = dir + "/" + c.exe;
    auto u = make(exe);
    u->SetAlsDienst(true);
    u->triggerRestart("");
    auto got = p.get();
    ASSERT_EQ(got.size(), c.want.size()) << joined(got);
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.want[i] == "run systemd-run") {
        std::string unit = c.exe == "foo.exe" ? "foo" : "telvarinox-agent";
        EXPECT_THAT(got[i], ::testing::StartsWith("run systemd-run --unit=" + unit + "-neustart-"));
        EXPECT_THAT(got[i], ::testing::EndsWith(helper + unit + ".service"));
      } else if (c.want[i] == "detach") {
        EXPECT_EQ(got[i], "detach " + exe + " --a b c");
      } else {
        EXPECT_EQ(got[i], c.want[i]);
      }
    }
  }
}

TEST_F(Neustart, AFailedSuccessorStillEndsTheProcess) {
  testsupport::LogCapture logs;
  detach_fails = true;
  auto u = make();
  u->triggerRestart("");
  EXPECT_THAT(p.get(), ElementsAre("vor", "detach " + agent + " --a b c", "exit 0"));
  EXPECT_EQ(logs.attr("updater: Selbst-Neustart fehlgeschlagen — Agent bleibt nach dem Beenden aus", "error"),
            "start " + agent + ": Permission denied");

  auto lost = make();
  lost->exePathFn = []() -> core::Result<std::string> { return core::fail("readlink: No such file"); };
  p.schritte.clear();
  detach_fails = false;
  lost->triggerRestart("");
  EXPECT_THAT(p.get(), ElementsAre("vor", "exit 0"));
  EXPECT_EQ(anzahl(logs, "updater: eigener Binary-Pfad nicht ermittelbar"), 1u);
}

TEST_F(Neustart, DiskVersionWatcherRestartsOnlyForAnotherVersion) {
  struct Case {
    std::string script;
    bool restarts;
  } cases[] = {
      {"echo 'telvarinox-agent 1.0.0.392 (commit: x, built: y)'", false},
      {"echo '  telvarinox-agent\t1.0.0.392  '", false},
      {"echo telvarinox-agent", false},
      {"exit 1", false},
      {"echo 'telvarinox-agent 1.0.0.393 (commit: x, built: y)'", true},
      {"echo 'telvarinox-agent 1.0.0.392x'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    p.schritte.clear();
    ASSERT_TRUE(core::write_file(agent, "#!/bin/sh\n" + c.script + "\n", 0755));
    auto u = make();
    u->checkDiskVersion(core::Context());
    if (c.restarts) {
      ASSERT_TRUE(exited());
      EXPECT_THAT(p.get(), ElementsAre("vor", "detach " + agent + " --a b c", "exit 0"));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(p.get().empty());
    }
  }
}

// Replaced on disk while running, the executable shows as "<path> (deleted)"; the file now under
// the name is the one asked and started.
TEST_F(Neustart, DiskVersionWatcherFollowsAnExecutableReplacedWhileRunning) {
  ASSERT_TRUE(core::write_file(agent, "#!/bin/sh\necho telvarinox-agent 1.0.0.400\n", 0755));
  auto u = make(agent + " (deleted)");
  u->checkDiskVersion(core::Context());
  ASSERT_TRUE(exited());
  EXPECT_THAT(p.get(), ElementsAre("vor", "detach " + agent + " --a b c", "exit 0"));
}

TEST_F(Neustart, PendingRestartsAndChecksEndWithTheContext) {
  core::Context agent_ctx = core::with_cancel(core::Context());
  auto u = make();
  u->SetKontext(agent_ctx);
  u->zeiten.neustartVerzug = 1h;
  u->zeiten.ersterCheck = 1h;
  u->zeiten.watcherStart = 1h;
  ASSERT_TRUE(u->Restart(core::Context()).has_value());
  u->StartBackgroundChecker(agent_ctx, 900s);
  u->StartDiskVersionWatcher(agent_ctx);
  agent_ctx.cancel();
  auto t0 = std::chrono::steady_clock::now();
  u.reset();  // joins
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(p.get().empty());
}

TEST_F(Neustart, BackgroundCheckRunsAfterItsFirstWaitAndAFailureIsLogged) {
  testsupport::TestServer server;
  const std::string api = "/api/v1/agents/latest-version?arch=" + std::string(hostArch()) + "&os=" + std::string(hostOS());
  testsupport::Reply down;
  down.status = 503;
  down.body = "maintenance";
  server.on(api, down);
  auto u = std::make_unique<Updater>(server.url(""), "1.0.0.392", "2026-10-26T01:56:43Z", std::vector<std::string>{});
  u->zeiten.ersterCheck = 10ms;
  u->beenden = [this](int code) { p.add("exit " + std::to_string(code)); };
  testsupport::LogCapture logs;
  u->StartBackgroundChecker(core::Context(), 900s);
  ASSERT_TRUE(eventually([&] { return anzahl(logs, "updater: check failed") == 1; }));
  EXPECT_EQ(logs.attr("updater: check failed", "error"), "latest-version http 503: maintenance");
  EXPECT_EQ(anzahl(logs, "updater: checking for new version"), 1u);
  u.reset();
  EXPECT_TRUE(p.get().empty());
}

TEST_F(Neustart, CleanupRemovesEveryBackupOfTheExecutableAndTheTray) {
  class Tray : public TrayBegleiter {
   public:
    std::string DateiName() const override { return "telvarinox-agent-tray"; }
    core::Status NeuStarten(const core::Context&) override { return {}; }
  };
  for (const char* name : {"telvarinox-agent.old", "telvarinox-agent.old.1765000000000000000",
                           "telvarinox-agent.old.broken.17", "telvarinox-agent-tray", "telvarinox-agent-tray.old",
                           "telvarinox-agent.new", "other.old", "xtelvarinox-agent.old"}) {
    ASSERT_TRUE(core::write_file(dir + "/" + name, "x", 0644));
  }
  auto u = make();
  u->CleanupAlteDateien();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"telvarinox-agent", "telvarinox-agent-tray", "telvarinox-agent-tray.old",
                                         "telvarinox-agent.new", "other.old", "xtelvarinox-agent.old"}));
  u->SetTrayBegleiter(std::make_shared<Tray>());
  u->CleanupAlteDateien();
  EXPECT_FALSE(fs::exists(dir + "/telvarinox-agent-tray.old"));
  EXPECT_TRUE(fs::exists(dir + "/telvarinox-agent-tray"));

  // What a killed update left: downloads and write probes from before this updater existed go,
  // a download stamped later (one of this run) and names that only look alike stay.
  std::string later = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                                         .count());
  for (const std::string& name : std::vector<std::string>{".telvarinox-agent-update-1765000000000000000.exe",
                           ".telvarinox-agent-tray-update-1765000000000000001.exe",
                           ".telvarinox-agent-write-probe-1765000000000000002", ".telvarinox-agent-update-x.exe",
                           ".telvarinox-agent-update-" + later + ".exe"}) {
    ASSERT_TRUE(core::write_file(dir + "/" + name, "partial", 0600));
  }
  make()->CleanupAlteDateien();
  EXPECT_FALSE(fs::exists(dir + "/.telvarinox-agent-update-1765000000000000000.exe"));
  EXPECT_FALSE(fs::exists(dir + "/.telvarinox-agent-tray-update-1765000000000000001.exe"));
  EXPECT_FALSE(fs::exists(dir + "/.telvarinox-agent-write-probe-1765000000000000002"));
  EXPECT_TRUE(fs::exists(dir + "/.telvarinox-agent-update-x.exe"));
  EXPECT_TRUE(fs::exists(dir + "/.telvarinox-agent-update-" + later + ".exe"));

  // With a tray companion whose file is there, nothing is fetched; without one nothing is tried.
  EXPECT_TRUE(u->TrayNachladen(core::Context()));
  EXPECT_FALSE(make()->TrayNachladen(core::Context()));
}

}  // namespace
}  // namespace tlx::updater

#include "modules/cirunner/cirunner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/file.h"
#include "module/registry.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

using namespace tlx;
using namespace std::chrono_literals;
using modules::cirunner::kOutputKeep;
namespace fs = std::filesystem;

namespace {

class CIRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("tlx-ci-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(base);
    reg.Register(ci);
  }
  void TearDown() override { fs::remove_all(base); }

  void install(core::json extra = core::json::object()) {
    extra["workDir"] = base.string();
    auto r = reg.InstallModule(ctx, core::dump(core::json{{"module", "cirunner"}, {"config", extra}}));
    ASSERT_TRUE(r) << r.error().text();
  }
  core::Result<core::ojson> exec(const std::string& name, const core::json& params = core::json::object()) {
    return reg.ExecuteCommand(
        ctx, core::dump(core::json{{"module", "cirunner"}, {"command", {{"name", name}, {"params", params}}}}));
  }
  core::ojson step(const std::string& run, const std::string& command, core::json more = core::json::object()) {
    more["runId"] = run;
    more["stepName"] = "s";
    more["command"] = command;
    auto r = exec("cirunner.execute-step", more);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : core::ojson();
  }

  static inline int counter = 0;
  fs::path base;
  std::shared_ptr<modules::cirunner::CIRunnerModule> ci = modules::cirunner::New();
  module::Registry reg;
  core::Context ctx;
  testsupport::LogCapture logs;
};

TEST_F(CIRunnerTest, RefusedUntilInstalledThenRunsShellSteps) {
  auto refused = exec("cirunner.info");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("nicht aktiviert"), std::string::npos);

  // Installed on this agent, but stopped: the module itself refuses.
  ASSERT_TRUE(ci->Install(ctx, {{"workDir", base.string()}}));
  reg.markActivated("cirunner");
  auto stopped = exec("cirunner.info");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(),
            "cirunner ist auf diesem Agent nicht aktiviert (Zustand \"stopped\") \xE2\x80\x94 Befehl \"cirunner.info\" "
            "abgelehnt");
  EXPECT_EQ(logs.attr("cirunner: Befehl abgelehnt, Modul ist nicht gestartet", "state"), "stopped");

  install({{"labels", {"linux", 7, "docker"}}, {"maxParallel", 3}});
  EXPECT_EQ(ci->Status().Message, "ready (max 3 parallel)");
  auto info = exec("cirunner.info");
  ASSERT_TRUE(info);
  EXPECT_EQ(core::dump(*info), R"({"labels":["linux","docker"],"maxParallel":3,"workDir":")" + base.string() +
                                   R"(","shell":"sh","os":"linux","arch":")" + (*info)["arch"].get<std::string>() +
                                   R"("})");

  auto r = step("run-1", "echo hi; echo oops >&2; pwd; exit 3");
  EXPECT_EQ(r["exitCode"], 3);
  EXPECT_EQ(r["stdout"], "hi\n" + (base / "runs" / "run-1").string() + "\n");
  EXPECT_EQ(r["stderr"], "oops\n");
  EXPECT_EQ(r["runId"], "run-1");
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(logs.attr("cirunner: step failed", "exitCode"), "3");
  EXPECT_EQ(logs.attr("cirunner: executing step", "step"), "s");

  EXPECT_EQ(step("run-1", "true")["exitCode"], 0);
  EXPECT_EQ(step("run-1", "kill -9 $$")["exitCode"], -1);

  auto missing = exec("cirunner.execute-step", {{"runId", "run-1"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "command is required");
  EXPECT_EQ(exec("cirunner.nope").error().text(), "unknown command: cirunner.nope");
}

TEST_F(CIRunnerTest, EnvironmentAndShell) {
  testsupport::ScopedEnv agent_key({{"AGENT_API_KEY", "sk-secret"}});
  install();
  auto r = step("env", "echo \"$CI $TELVARINOX_CI $MINE ${AGENT_API_KEY:-none}\"; echo \"$PATH\"; echo ${BASH_VERSION:-nobash}",
                {{"env", {{"CI", "false"}, {"MINE", "x y"}, {"PATH", "/usr/bin:/bin"}, {"NUM", 5}}}});
  EXPECT_EQ(r["stdout"], "true true x y none\n/usr/bin:/bin\nnobash\n");

  for (const char* shell : {"bash", "cmd", "zsh"}) {
    ASSERT_TRUE(ci->Configure(ctx, {{"shell", shell}}));
    EXPECT_NE(step("env", "echo ${BASH_VERSION:-nobash}")["stdout"], "nobash\n") << shell;
  }
  ASSERT_TRUE(ci->Configure(ctx, {{"shell", ""}, {"workDir", 5}}));
  EXPECT_EQ(ci->config().Shell, "zsh");
  EXPECT_EQ(ci->config().WorkDir, base.string());
}

// The step runs where the request says; only the folders the runner makes are closed to others,
// and so is everything a step writes.
TEST_F(CIRunnerTest, WorkingDirectoryAndModes) {
  install();
  EXPECT_EQ(*core::file_mode(base.string()), 0700u);
  fs::path outside = base.string() + "-elsewhere";
  fs::create_directories(outside);
  ASSERT_EQ(::chmod(outside.c_str(), 0751), 0);
  struct Case {
    std::string run, dir;
    fs::path want;
  };
  for (const auto& c : std::vector<Case>{{"r1", "", base / "runs" / "r1"},
                                         {"r1", "src/app", base / "runs" / "r1" / "src" / "app"},
                                         {"", "", base / "runs"},
                                         {"r2", outside.string(), outside},
                                         {"r3", (outside / "new").string(), outside / "new"}}) {
    SCOPED_TRACE(c.run + " " + c.dir);
    auto r = step(c.run, "umask; pwd; echo 'deploy-token' > token; stat -c %a token", {{"workDir", c.dir}});
    EXPECT_EQ(r["stdout"], "0077\n" + c.want.string() + "\n600\n") << core::dump(r);
  }
  for (const auto& made : {base / "runs", base / "runs" / "r1", base / "runs" / "r1" / "src" / "app", outside / "new"})
    EXPECT_EQ(*core::file_mode(made.string()), 0700u) << made;
  EXPECT_EQ(*core::file_mode(outside.string()), 0751u);
  fs::remove_all(outside);
}

// A step's command may hold a secret: above Debug no record shows any of it.
TEST_F(CIRunnerTest, StepCommandsStayOutOfTheLogAboveDebug) {
  install();
  const std::string token = "ghp-Tok3n-0123456789";
  const std::string command = "printf '%s\\n' 'Authorization: Bearer " + token + "' > header; exit 4";
  EXPECT_EQ(step("deploy", command)["exitCode"], 4);
  bool shown_at_debug = false;
  for (const auto& r : logs->records()) {
    std::string line = r.msg;
    for (const auto& a : r.attrs) line += " " + a.value.text();
    if (r.level < logger::Level::Info) {
      shown_at_debug = shown_at_debug || line.find(token) != std::string::npos;
      continue;
    }
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("printf"), std::string::npos) << line;
  }
  EXPECT_TRUE(shown_at_debug);
  EXPECT_TRUE(logs->find("cirunner: executing step"));
  EXPECT_TRUE(logs->find("cirunner: step failed"));
}

TEST_F(CIRunnerTest, DeadlineKillsTheStepWithItsBackgroundChild) {
  install();
  auto r = step("slow", "sleep 60 & echo $! > bg.pid; echo started; sleep 60", {{"timeout", 1}});
  EXPECT_EQ(r["exitCode"], -1);
  EXPECT_EQ(r["stdout"], "started\n");
  EXPECT_EQ(r["error"], "step timed out after 1s");
  auto pid = core::read_file((base / "runs" / "slow" / "bg.pid").string());
  ASSERT_TRUE(pid);
  pid_t bg = std::stoi(*pid);
  EXPECT_TRUE(testsupport::eventually([&] { return !testsupport::process_running(bg); }, 5s)) << "background child survived";
}

TEST_F(CIRunnerTest, OutputOverTheBoundKeepsHeadAndTail) {
  install();
  constexpr size_t kTotal = 8'000'000;
  auto r = step("big", "yes 0123456789 | head -c " + std::to_string(kTotal) + "; printf END; yes e | head -c 3000000 >&2");
  EXPECT_EQ(r["exitCode"], 0);
  std::string out = r["stdout"];
  std::string marker = "\n[... " + std::to_string(kTotal + 3 - 2 * kOutputKeep) + " bytes cut ...]\n";
  EXPECT_EQ(out.size(), 2 * kOutputKeep + marker.size());
  EXPECT_TRUE(out.starts_with("0123456789\n0123456789\n"));
  EXPECT_TRUE(out.ends_with("END"));
  EXPECT_EQ(out.substr(kOutputKeep, marker.size()), marker);
  EXPECT_LE(r["stderr"].get<std::string>().size(), 2 * kOutputKeep + 64);
}

TEST_F(CIRunnerTest, TwoRunsAtOnceAndCancelMidRun) {
  install();
  auto long_run = std::async(std::launch::async, [&] { return step("A", "echo a; touch one; sleep 60"); });
  auto also = std::async(std::launch::async, [&] { return step("A", "touch two; sleep 60"); });
  ASSERT_TRUE(testsupport::eventually(
      [&] { return fs::exists(base / "runs" / "A" / "one") && fs::exists(base / "runs" / "A" / "two"); }));
  auto other = step("B", "echo b");
  EXPECT_EQ(other["stdout"], "b\n");

  auto list = exec("cirunner.list-runs");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& run : *list) {
    EXPECT_EQ(run["status"], "running");
    EXPECT_FALSE(run.contains("endedAt"));
    EXPECT_EQ(run["output"], "");
  }

  auto cancelled = exec("cirunner.cancel-run", {{"runId", "A"}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(core::dump(*cancelled), R"({"status":"cancelled","runId":"A"})");
  ASSERT_EQ(long_run.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(also.wait_for(10s), std::future_status::ready);
  auto a = long_run.get();
  EXPECT_EQ(a["exitCode"], -1);
  EXPECT_EQ(a["error"], "step cancelled");
  EXPECT_EQ(also.get()["error"], "step cancelled");

  EXPECT_TRUE(exec("cirunner.cancel-run", {{"runId", "A"}}));
  EXPECT_EQ(exec("cirunner.cancel-run", {{"runId", "zz"}}).error().text(), "run zz not found");
  EXPECT_EQ(exec("cirunner.cancel-run", {{"runId", 5}}).error().text(), "run  not found");
  for (const auto& run : ci->listRuns()) {
    EXPECT_EQ(run.EndedAt.has_value(), run.RunId == "A") << run.RunId;
  }

  // A cancelled run starts afresh with its next step.
  EXPECT_EQ(step("A", "echo again")["stdout"], "again\n");
  for (const auto& run : ci->listRuns()) EXPECT_EQ(run.Status, "running");
}

TEST_F(CIRunnerTest, StopEndsRunningStepsAndUninstallRemovesTheWorkDir) {
  install();
  auto running = std::async(std::launch::async, [&] { return step("S", "touch up; sleep 60"); });
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(base / "runs" / "S" / "up"); }));
  auto removed = reg.RemoveModule(ctx, R"({"module":"cirunner","keepData":true})");
  ASSERT_TRUE(removed);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get()["error"], "step cancelled");
  EXPECT_TRUE(ci->listRuns().empty());
  EXPECT_TRUE(fs::exists(base));
  EXPECT_EQ(ci->Status().Message, "not installed");
  install();
  ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"cirunner"})"));
  EXPECT_FALSE(fs::exists(base));

  // A top-level work directory is never emptied.
  ASSERT_TRUE(ci->Configure(ctx, {{"workDir", "/tlx-no-such-dir"}}));
  ASSERT_TRUE(ci->Uninstall(ctx, false));
  EXPECT_NE(logs.attr("cirunner: work directory not removed", "error").find("top-level"), std::string::npos);
}

}  // namespace

// The CI runner on Windows, under Wine. Wine has neither sh nor PowerShell: the tests' own
// stand-in (tests/windows/shell_standin.cpp) stands on PATH as sh.exe and powershell.exe and hands
// the command text to cmd.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/env.h"
#include "core/file.h"
#include "core/tree.h"
#include "core/windows/win32.h"
#include "module/registry.h"
#include "modules/cirunner/cirunner.h"
#include "modules/cirunner/cirunner_system.h"
#include "support/eventually.h"
#include "support/log_capture.h"

using namespace tlx;
using namespace std::chrono_literals;

namespace {

class CIRunnerWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    base = core::join_path(core::win32::narrow(std::filesystem::temp_directory_path().wstring()),
                           "tlx ci \xC3\xA4 " + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
    (void)core::remove_tree(base);
    std::string bin = core::join_path(base, "bin");
    ASSERT_TRUE(core::make_dirs(bin, 0755));
    std::string standin = core::join_path(core::dir_name(core::executable_path()), "shell_standin.exe");
    for (const char* name : {"sh.exe", "powershell.exe"}) {
      ASSERT_TRUE(::CopyFileW(core::win32::widen(standin).c_str(), core::win32::widen(core::join_path(bin, name)).c_str(),
                              FALSE))
          << standin;
    }
    const char* path = std::getenv("PATH");
    old_path = path != nullptr ? path : "";
    core::set_env("PATH", bin + ";" + old_path);
    reg.Register(ci);
  }
  void TearDown() override {
    (void)ci->Stop(ctx);
    core::set_env("PATH", old_path);
    (void)core::remove_tree(base);
  }
  void install(core::json extra = core::json::object()) {
    extra["workDir"] = base;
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
  std::string base, old_path;
  std::shared_ptr<modules::cirunner::CIRunnerModule> ci = modules::cirunner::New();
  module::Registry reg;
  core::Context ctx;
  testsupport::LogCapture logs;
};

TEST_F(CIRunnerWindows, PowerShellByDefaultAndShThroughTheStandIn) {
  install();
  auto info = exec("cirunner.info");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ((*info)["shell"], "powershell");
  EXPECT_EQ((*info)["os"], "windows");
  EXPECT_EQ((*info)["arch"], "amd64");

  // The stand-in answers only "-NoProfile -Command TEXT", with TEXT as one argument as written.
  auto ps = step("r1", "echo \"quoted arg\" & echo oops 1>&2 & exit /b 3");
  EXPECT_EQ(ps["exitCode"], 3) << core::dump(ps);
  EXPECT_EQ(ps["stdout"], "\"quoted arg\" \r\n");
  EXPECT_EQ(ps["stderr"], "oops  \r\n");

  ASSERT_TRUE(ci->Configure(ctx, {{"shell", "sh"}}));
  auto cd = step("r1", "cd");
  EXPECT_EQ(cd["exitCode"], 0);
  EXPECT_EQ(cd["stdout"], core::join_path(core::join_path(base, "runs"), "r1") + "\r\n");
  EXPECT_FALSE(cd.contains("error"));
  EXPECT_EQ(step("r1", "exit /b 0")["exitCode"], 0);
  auto missing = exec("cirunner.execute-step", {{"runId", "r1"}});
  EXPECT_EQ(missing.error().text(), "command is required");
}

// The agent's environment comes from the system's UTF-16 block (the C runtime's is in the ANSI
// code page); names are one variable whatever their case, and the step's entry wins.
TEST_F(CIRunnerWindows, EnvironmentIsUnicodeAndCaseInsensitive) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TLX_CI_UNICODE", L"gr\u00fc\u00df \u6771\u4eac"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"AGENT_API_KEY", L"sk-secret"));
  install({{"shell", "sh"}});
  EXPECT_EQ(step("e", "printenv TLX_CI_UNICODE")["stdout"], "gr\xC3\xBC\xC3\x9F \xE6\x9D\xB1\xE4\xBA\xAC\n");
  auto key = step("e", "printenv AGENT_API_KEY");
  EXPECT_EQ(key["exitCode"], 1) << core::dump(key);
  auto path = step("e", "printenv Path", {{"env", {{"PATH", "C:\\only-this"}}}});
  EXPECT_EQ(path["stdout"], "C:\\only-this\n");
  EXPECT_EQ(step("e", "printenv CI", {{"env", {{"ci", "false"}}}})["stdout"], "true\n");
  ::SetEnvironmentVariableW(L"TLX_CI_UNICODE", nullptr);
  ::SetEnvironmentVariableW(L"AGENT_API_KEY", nullptr);
}

// A run id is a folder below runs: names Windows keeps for devices or streams are refused.
TEST_F(CIRunnerWindows, RunIdsThatNameNoFolderAreRefused) {
  install({{"shell", "sh"}});
  for (const char* bad : {"CON", "con.txt", "NUL", "com1", "LPT9", "a:b", "x?", "trailing.", "trailing ", "a\\b", "a/b"}) {
    auto r = exec("cirunner.execute-step", {{"runId", bad}, {"command", "cd"}});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("no folder name on Windows"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(ci->listRuns().empty());
  for (const char* good : {"CONSOLE", "com10", "run-7", "\xC3\xA4nderung"}) {
    EXPECT_EQ(step(good, "exit /b 0")["exitCode"], 0) << good;
    EXPECT_TRUE(core::file_exists(core::join_path(core::join_path(base, "runs"), good))) << good;
  }
  // With a folder of its own the run id names no folder.
  std::string own = core::join_path(base, "own");
  EXPECT_EQ(step("CON", "cd", {{"workDir", own}})["stdout"], own + "\r\n");
}

TEST_F(CIRunnerWindows, DeadlineAndCancelEndTheStepWithItsChildren) {
  install({{"shell", "sh"}});
  auto r = step("slow", "echo started & ping -n 60 127.0.0.1 >nul", {{"timeout", 1}});
  EXPECT_EQ(r["exitCode"], -1);
  EXPECT_EQ(r["stdout"], "started \r\n");
  EXPECT_EQ(r["error"], "step timed out after 1s");

  auto running = std::async(std::launch::async, [&] { return step("A", "echo x> up & ping -n 60 127.0.0.1 >nul"); });
  ASSERT_TRUE(testsupport::eventually([&] { return core::file_exists(core::join_path(base, "runs\\A\\up")); }, 20s));
  ASSERT_TRUE(exec("cirunner.cancel-run", {{"runId", "A"}}));
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running.get()["error"], "step cancelled");

  ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"cirunner"})"));
  EXPECT_FALSE(core::file_exists(core::join_path(base, "runs")));
}

}  // namespace

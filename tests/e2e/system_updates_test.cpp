// The system updates module through the real binary, against the development platform, the
// real apt-get on a repository and installation root of the test's own, and a `shutdown` that
// only records its arguments.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>

#include "core/file.h"
#include "core/json.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/apt_sandbox.h"
#include "support/platform_inbox.h"

using namespace tlx;
using namespace std::chrono_literals;
using core::ojson;
using devplatform::PlatformServer;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::AptSandbox;
using testsupport::Inbox;
using testsupport::slurp;

namespace {

// Weekday (1 = Monday) and "HH:MM" of a moment in UTC.
std::pair<int, std::string> utc_slot(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return {tm.tm_wday == 0 ? 7 : tm.tm_wday, hm};
}

class SystemUpdatesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = AptSandbox::Missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(apt.add({"tlx-probe", "1.0"}), "");
    ASSERT_EQ(apt.apt({"install", "-y", "-q", "tlx-probe=1.0"}), "");
    ASSERT_EQ(apt.add({"tlx-probe", "2.0"}), "");
    // Every restart goes here, never to the machine.
    std::filesystem::create_directories(dir.file("bin"));
    ASSERT_TRUE(core::write_file(dir.file("bin/shutdown"),
                                 "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("shutdown.calls") + "'\n", 0755));
    server = std::make_unique<PlatformServer>(devplatform::PlatformServerOptions{0, "agent-upd", "sk-upd", true});
    ASSERT_TRUE(server->Start());
    inbox = std::make_unique<Inbox>(*server);
    ASSERT_TRUE(testsupport::link_to_platform(dir, server->url(), "agent-upd", "sk-upd"));
  }
  void TearDown() override {
    agent.reset();
    inbox.reset();
    server.reset();
  }
  void start_agent() {
    const char* path = std::getenv("PATH");
    agent = std::make_unique<AgentProcess>(
        dir, std::vector<std::string>{},
        std::map<std::string, std::string>{{"APT_CONFIG", apt.config()},
                                           {"PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(server->WaitForAgents(1, 30s)) << slurp(agent->stderr_path());
  }
  ojson exec(const std::string& name, const ojson& params = nullptr, std::chrono::milliseconds d = 120s) {
    auto r = inbox->execute("system-updates", name, params, d);
    EXPECT_FALSE(r.is_null()) << name;
    return r;
  }
  // The result of a run that started after `after` (the resends repeat older ones).
  std::optional<ojson> result_after(const std::string& after, bool or_same, std::chrono::milliseconds d) {
    auto m = inbox->take(
        [&](const ojson& m) {
          if (m.value("type", "") != "os_updates_result") return false;
          auto s = m["data"].value("startedAt", "");
          return s > after || (or_same && s == after);
        },
        d);
    if (!m) return std::nullopt;
    return (*m)["data"];
  }
  int progress_count(const std::string& message) {
    int n = 0;
    for (const auto& raw : inbox->raw()) {
      auto j = core::parse_ojson(raw);
      if (j && j->value("type", "") == "os_update_progress" && (*j)["data"].value("message", "") == message) ++n;
    }
    return n;
  }

  AptSandbox apt;
  AgentDir dir{"sysupd"};
  std::unique_ptr<PlatformServer> server;
  std::unique_ptr<Inbox> inbox;
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(SystemUpdatesE2E, DiscoversInstallsInAWindowRebootsAndResendsAfterRestart) {
  start_agent();

  auto check = exec("check_os_updates");
  ASSERT_TRUE(check["success"].get<bool>()) << core::dump(check);
  EXPECT_EQ(check["result"]["os"], "linux");
  EXPECT_EQ(check["result"]["count"], 1);
  EXPECT_EQ(check["result"]["updates"], ojson::parse(R"([{"title":"tlx-probe"}])"));

  // A manual run: progress, the result, a fresh report.
  auto trigger = exec("trigger_os_update");
  ASSERT_TRUE(trigger["success"].get<bool>()) << core::dump(trigger);
  EXPECT_EQ(trigger["result"]["status"], "gestartet");
  auto manuell = result_after(trigger["result"].value("startedAt", ""), true, 120s);
  ASSERT_TRUE(manuell) << slurp(dir.file("telvarinox-agent.log"));
  EXPECT_EQ((*manuell)["outcome"], "success") << core::dump(*manuell);
  EXPECT_EQ((*manuell)["installed"], 1);
  EXPECT_EQ((*manuell)["updates"][0]["title"], "tlx-probe");
  EXPECT_EQ(apt.installed("tlx-probe"), "2.0");
  EXPECT_EQ(progress_count("apt-get upgrade laeuft"), 1);
  EXPECT_EQ(progress_count("Unpacking tlx-probe (2.0) over (1.0) ..."), 1);
  auto report = inbox->message("os_updates_report", 60s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["data"]["count"], 0);
  auto status = exec("os_update_status");
  EXPECT_EQ(status["result"]["running"], false);
  EXPECT_EQ(status["result"]["lastResult"]["outcome"], "success");

  // A maintenance window a minute ahead, with a scheduled reboot in the same minute: the window
  // starts one run, the reboot follows at a later tick and goes to the recording shutdown.
  ASSERT_EQ(apt.add({"tlx-probe", "3.0"}), "");
  auto [tag, zeit] = utc_slot(std::chrono::system_clock::now() + 1min);
  auto cfg = exec("configure_window",
                  ojson{{"window", {{"days", {tag}}, {"time", zeit}, {"durationMin", 30}, {"timezone", "UTC"}}},
                        {"rebootMode", "none"},
                        {"scheduledReboot", {{"enabled", true}, {"days", {tag}}, {"time", zeit}, {"timezone", "UTC"}}}});
  ASSERT_TRUE(cfg["success"].get<bool>()) << core::dump(cfg);
  auto fenster = result_after(manuell->value("finishedAt", ""), false, 200s);
  ASSERT_TRUE(fenster) << slurp(dir.file("telvarinox-agent.log"));
  EXPECT_EQ((*fenster)["outcome"], "success") << core::dump(*fenster);
  EXPECT_EQ(apt.installed("tlx-probe"), "3.0");
  ASSERT_TRUE(testsupport::eventually([&] { return core::file_exists(dir.file("shutdown.calls")); }, 150s))
      << slurp(dir.file("telvarinox-agent.log"));
  ASSERT_TRUE(testsupport::eventually([&] { return slurp(dir.file("shutdown.calls")).ends_with(")\n"); }));
  EXPECT_EQ(slurp(dir.file("shutdown.calls")), "-r\n+1\ntelvarinox-agent: Neustart nach OS-Updates (geplant)\n");
  inbox->drain(2s);
  EXPECT_EQ(progress_count("apt-get upgrade laeuft"), 2) << "one manual run and one in the window";
  EXPECT_EQ(progress_count("Neustart des Rechners (geplant)"), 1);

  // A restarted agent sends the window run's result again on its first connection.
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait_exit(30s), std::optional<int>(0));
  ASSERT_TRUE(testsupport::eventually([&] { return server->Agents().empty(); }, 30s));
  inbox->drain(1s);  // what the first agent still sent
  auto zustand = core::parse_ojson(core::read_file(dir.file("os-update-state.json")).value());
  ASSERT_TRUE(zustand);
  EXPECT_EQ((*zustand)["pendingResult"]["finishedAt"], (*fenster)["finishedAt"]);
  start_agent();
  auto wieder = inbox->message("os_updates_result", 60s);
  ASSERT_TRUE(wieder);
  EXPECT_EQ((*wieder)["data"]["finishedAt"], (*fenster)["finishedAt"]);
  EXPECT_EQ((*wieder)["data"]["outcome"], "success");
  auto danach = exec("os_update_status");
  EXPECT_EQ(danach["result"]["lastResult"]["finishedAt"], (*fenster)["finishedAt"]);
}

}  // namespace

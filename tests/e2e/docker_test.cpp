// The Docker module through the real binary, against the development platform and a real
// Docker engine or Podman service.
#include <gtest/gtest.h>

#include "core/file.h"
#include "core/json.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/container_engine.h"
#include "support/platform_inbox.h"

using namespace tlx;
using namespace std::chrono_literals;
using core::ojson;
using devplatform::PlatformServer;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::ContainerEngine;
using testsupport::Inbox;
using testsupport::slurp;

namespace {

// Runs once per container engine, with the engine's name as the parameter. SetUp starts the engine
// and the platform; the agent is left to the test, which needs its container running first.
class DockerE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    // An engine that is not available skips the test, but one that is available and does not start
    // is a failure.
    if (!ContainerEngine::Available(GetParam(), why)) GTEST_SKIP() << why;
    engine = ContainerEngine::Start(GetParam(), why);
    ASSERT_TRUE(engine) << why;
    server = std::make_unique<PlatformServer>(devplatform::PlatformServerOptions{0, "agent-docker", "sk-docker", true});
    ASSERT_TRUE(server->Start());
    inbox = std::make_unique<Inbox>(*server);
    ASSERT_TRUE(testsupport::link_to_platform(dir, server->url(), "agent-docker", "sk-docker"));
  }
  void TearDown() override {
    // The order matters: the agent goes while the server and the engine it talks to still exist,
    // and the inbox before the server it was built on. After a skip the pointers are empty and
    // reset does nothing.
    agent.reset();
    inbox.reset();
    server.reset();
    engine.reset();
  }
  // Sends an execute for the docker module and returns the result's data.
  ojson exec(const std::string& name, const ojson& params = nullptr, std::chrono::milliseconds d = 60s) {
    // No answer in time comes back as null and is recorded as a failure here.
    auto r = inbox->execute("docker", name, params, d);
    EXPECT_FALSE(r.is_null()) << name;
    return r;
  }
  // Waits for an inventory that lists this container and returns its entry. Inventories without it
  // are passed over, and so are other message types.
  std::optional<ojson> inventory_with(const std::string& id, std::chrono::milliseconds d) {
    auto m = inbox->take(
        [&](const ojson& m) {
          if (m.value("type", "") != "docker_inventory") return false;
          for (const auto& c : m["data"]["containers"])
            if (c["containerId"] == id) return true;
          return false;
        },
        d);
    if (!m) return std::nullopt;
    // The predicate can only answer yes or no, so the entry is looked up again in the message it
    // accepted.
    for (const auto& c : (*m)["data"]["containers"])
      if (c["containerId"] == id) return c;
    return std::nullopt;
  }

  std::unique_ptr<ContainerEngine> engine;
  AgentDir dir{"docker"};
  std::unique_ptr<PlatformServer> server;
  std::unique_ptr<Inbox> inbox;
  std::unique_ptr<AgentProcess> agent;
};

// One container and one agent serve all the steps, and each step relies on the state the one
// before has left, so their order is part of the test.
TEST_P(DockerE2E, ReportsActsAndStreamsLogs) {
  std::string name = "e2e-web-" + GetParam();
  // A numbered line ten times a second, so there is soon enough for the tail of 3 and always
  // something new for a live session.
  std::string id = engine->Run(name, "i=0; while true; do echo tick$i; i=$((i+1)); sleep 0.1; done");
  ASSERT_FALSE(id.empty());

  agent = std::make_unique<AgentProcess>(dir, std::vector<std::string>{});
  ASSERT_TRUE(server->WaitForAgents(1, 30s)) << slurp(agent->stderr_path());
  // The socket path points the module to the engine of this parameter.
  ojson configure{{"type", "command"},
                  {"commandId", "cfg"},
                  {"command", "configure"},
                  {"payload",
                   {{"module", "docker"}, {"config", {{"socketPath", engine->socket()}, {"actionsEnabled", true}}}}}};
  ASSERT_EQ(server->SendToAgent(core::dump(configure)), 1u);
  auto cfg = inbox->result("cfg");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE((*cfg)["data"]["success"].get<bool>()) << core::dump(*cfg);

  // The module's own first report, some 20 seconds after start.
  auto erst = inventory_with(id, 60s);
  ASSERT_TRUE(erst) << slurp(dir.file("telvarinox-agent.log"));
  EXPECT_EQ((*erst)["state"], "running");
  auto stats = inbox->message("docker_stats", 30s);
  ASSERT_TRUE(stats);
  EXPECT_FALSE((*stats)["data"]["containers"].empty());
  ASSERT_TRUE(inbox->message("docker_objects", 60s));

  // Addressed by name here and by id in the log commands; the module has to accept both.
  auto restart = exec("docker_action", {{"containerId", name}, {"action", "restart"}, {"timeoutSec", 1}});
  ASSERT_TRUE(restart["success"].get<bool>()) << core::dump(restart);
  // 204 is the status with which the engine's API confirms a restart.
  EXPECT_EQ(restart["result"]["engineStatus"], 204);
  EXPECT_EQ(restart["result"]["name"], name);
  auto danach = inventory_with(id, 30s);
  ASSERT_TRUE(danach);
  EXPECT_EQ((*danach)["state"], "running");
  // Compared as text, which follows the time because the timestamps begin with the year and share
  // one layout.
  EXPECT_GT((*danach)["startedAt"].get<std::string>(), (*erst)["startedAt"].get<std::string>())
      << "the report after the restart shows the new start";

  auto block = exec("docker_logs", {{"containerId", id}, {"tail", 3}});
  ASSERT_TRUE(block["success"].get<bool>()) << core::dump(block);
  EXPECT_EQ(block["result"]["lines"].size(), 3u);

  // A live session, cancelled by the platform closing its stream.
  auto start = exec("docker_logs", {{"containerId", id}, {"follow", true}, {"sessionId", "live-1"}, {"tail", 1}});
  ASSERT_TRUE(start["success"].get<bool>()) << core::dump(start);
  EXPECT_EQ(start["result"]["status"], "gestartet");
  auto lines = server->NextStreamMessage(30s);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->session, "live-1");
  auto lj = core::parse_ojson(lines->text);
  ASSERT_TRUE(lj);
  EXPECT_EQ((*lj)["type"], "lines");
  EXPECT_TRUE((*lj)["lines"][0]["m"].get<std::string>().starts_with("tick"));
  EXPECT_EQ(server->CloseStream("live-1"), 1u);
  // The wait is needed: the next session reuses the name live-1, which is free only after the
  // agent has ended this one.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return slurp(dir.file("telvarinox-agent.log")).find("grund=server_geschlossen") != std::string::npos; }, 30s));

  // Another session; the link drops and takes the stream with it.
  auto zweite = exec("docker_logs", {{"containerId", id}, {"follow", true}, {"sessionId", "live-1"}});
  ASSERT_TRUE(zweite["success"].get<bool>()) << "the identifier is free again: " << core::dump(zweite);
  // Without this wait the link could be dropped before the stream exists, and there would be no
  // session to end with it.
  ASSERT_TRUE(testsupport::eventually([&] {
    for (const auto& a : server->Agents())
      if (a.stream && a.session == "live-1") return true;
    return false;
  }));
  server->DropAll();
  ASSERT_TRUE(server->WaitForAgents(1, 60s));
  auto wieder = inbox->take(
      [](const ojson& m) { return m.value("type", "") == "docker_inventory"; }, 30s);
  ASSERT_TRUE(wieder) << "the last state again after the reconnect";
  // Ended by the failed read or by the failed write, whichever notices the drop first.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        // The first match belongs to the session the platform closed, so only a second one proves
        // that the dropped session has ended too.
        auto s = slurp(dir.file("telvarinox-agent.log"));
        size_t first = s.find("Live-Log-Sitzung beendet");
        return first != std::string::npos && s.find("Live-Log-Sitzung beendet", first + 1) != std::string::npos;
      },
      30s));

  // The engine goes away: one report with reason and path; back on demand.
  engine->Stop();
  // Asking for an inventory makes the agent notice the outage now and not at its next regular
  // report.
  auto weg = exec("docker_inventory_now");
  EXPECT_FALSE(weg["success"].get<bool>());
  auto u = inbox->message("docker_unavailable", 30s);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["data"]["socketPath"], engine->socket());
  EXPECT_TRUE((*u)["data"]["reason"] == "socket_fehlt" || (*u)["data"]["reason"] == "engine_steht") << core::dump(*u);
  EXPECT_FALSE(exec("docker_inventory_now")["success"].get<bool>());
  // The second failed request must not report the same outage again, so this waits two seconds for
  // a message that must not come.
  EXPECT_FALSE(inbox->message("docker_unavailable", 2s)) << "once per outage";
  ASSERT_TRUE(engine->Restart());
  // The agent was neither restarted nor configured again, so it has to find the returned engine by
  // itself.
  auto zurueck = exec("docker_inventory_now");
  EXPECT_TRUE(zurueck["success"].get<bool>()) << core::dump(zurueck);
}

// The engine's name becomes the suffix of the test name, so one engine can be picked with a
// filter. GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Engines, DockerE2E, ::testing::Values("docker", "podman"),
                         [](const auto& info) { return info.param; });

}  // namespace

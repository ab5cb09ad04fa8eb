// The real agent binary against the development platform.
#include <gtest/gtest.h>

#include <set>

#include "core/file.h"
#include "core/json.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/peer_process.h"
#include "support/platform_inbox.h"
#include "version/version.h"

using namespace tlx;
using namespace std::chrono_literals;
using devplatform::PlatformServer;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::Inbox;
using testsupport::slurp;

namespace {


class PlatformLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Restarted on the same port: one that nothing else running beside is handed meanwhile.
    server = std::make_unique<PlatformServer>(devplatform::PlatformServerOptions{
        static_cast<uint16_t>(testsupport::restartable_tcp_port()), "agent-e2e", "sk-e2e-key", true});
    ASSERT_TRUE(server->Start());
    port = server->port();
    inbox = std::make_unique<Inbox>(*server);
    ASSERT_TRUE(testsupport::link_to_platform(dir, server->url(), "agent-e2e", "sk-e2e-key"));
  }
  // Stops the platform and brings it back on the same port.
  void restart_platform(bool start_again = true) {
    inbox.reset();
    server.reset();
    if (!start_again) return;
    server = std::make_unique<PlatformServer>(
        devplatform::PlatformServerOptions{port, "agent-e2e", "sk-e2e-key", true});
    auto st = server->Start();
    ASSERT_TRUE(st) << st.error().text();
    inbox = std::make_unique<Inbox>(*server);
  }
  void send(const std::string& text) { ASSERT_EQ(server->SendToAgent(text), 1u); }

  AgentDir dir{"link"};
  std::unique_ptr<PlatformServer> server;
  std::unique_ptr<Inbox> inbox;
  uint16_t port = 0;
};

}  // namespace

TEST_F(PlatformLink, CommandsStubAndBadInput) {
  AgentProcess agent(dir, {});
  ASSERT_TRUE(server->WaitForAgents(1, 20s)) << slurp(agent.stderr_path());
  ASSERT_EQ(server->Agents().at(0).auth, "header");
  auto hs = server->Handshakes().at(0);
  EXPECT_EQ(hs.target, "/api/v1/agents/ws?agent_id=agent-e2e");

  struct Case {
    std::string frame;
    std::string id;
    std::string want;
  } cases[] = {
      {R"({"type":"command","commandId":"c1","command":"ping","payload":[1,2]})", "c1",
       R"({"success":true,"result":{"pong":"ok"}})"},
      {R"({"type":"command","commandId":"c2","command":"Ping"})", "c2",
       R"({"success":false,"error":"unknown command: Ping"})"},
      {R"({"type":"command","commandId":"c3","command":"execute","payload":{"module":"stub"}})", "c3",
       R"({"success":false,"error":"command is required"})"},
      {R"({"type":"command","commandId":"c4","command":"execute","payload":"not an object"})", "c4", ""},
      {R"({"type":"command","commandId":"c5","command":"set_exit_password","payload":{"hash":"short"}})", "c5",
       R"({"success":false,"error":"set_exit_password: kein bcrypt-Hash"})"},
  };
  for (const auto& c : cases) {
    send(c.frame);
    auto r = inbox->result(c.id);
    ASSERT_TRUE(r) << c.frame;
    if (c.want.empty()) {
      EXPECT_FALSE((*r)["data"]["success"].get<bool>()) << core::dump((*r)["data"]);
    } else {
      EXPECT_EQ(core::dump((*r)["data"]), c.want);
    }
  }

  // Malformed and foreign frames are skipped; the link stays.
  send("this is not json");
  send(R"({"type":"something-else","data":1})");
  send(R"({"type":5})");

  send(R"({"type":"command","commandId":"s1","command":"install_module","payload":{"module":"stub","config":{"a":1}}})");
  auto installed = inbox->result("s1");
  ASSERT_TRUE(installed);
  EXPECT_EQ((*installed)["data"]["result"]["state"], "running");
  EXPECT_EQ((*installed)["data"]["result"]["message"], "running");
  send(R"({"type":"command","commandId":"s2","command":"execute","payload":{"module":"stub","command":{"name":"ping","params":{}}}})");
  auto executed = inbox->result("s2");
  ASSERT_TRUE(executed);
  EXPECT_EQ(core::dump((*executed)["data"]),
            R"({"success":true,"result":{"command":"ping","echo":"stub received command: ping","module":"stub"}})");
  send(R"({"type":"command","commandId":"s3","command":"remove_module","payload":{"module":"stub"}})");
  auto removed = inbox->result("s3");
  ASSERT_TRUE(removed);
  EXPECT_EQ(core::dump((*removed)["data"]), R"({"success":true,"result":{"status":"removed"}})");
  EXPECT_EQ(server->Agents().size(), 1u);

  // Info records reach the platform as "log" messages; Debug ones never do.
  auto log = inbox->take([](const core::ojson& m) {
    return m.value("type", "") == "log" && m["data"].value("message", "") == "command received";
  });
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["data"]["level"], "info");
  EXPECT_TRUE((*log)["data"].contains("timestamp"));
  EXPECT_FALSE(inbox->take(
      [](const core::ojson& m) { return m.value("type", "") == "log" && m["data"].value("level", "") == "debug"; },
      1s));

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(20s), std::optional<int>(0));
  EXPECT_EQ(slurp(dir.file("telvarinox-agent.log")).find("sk-e2e-key"), std::string::npos);
}

TEST_F(PlatformLink, HeartbeatShape) {
  auto spawned = std::chrono::steady_clock::now();
  AgentProcess agent(dir, {});
  ASSERT_TRUE(server->WaitForAgents(1, 20s));
  auto hb = inbox->take([](const core::ojson& m) { return m.value("type", "") == "heartbeat"; }, 90s);
  ASSERT_TRUE(hb);
  std::chrono::duration<double> since_spawn = std::chrono::steady_clock::now() - spawned;
  std::vector<std::string> keys;
  for (auto& [k, v] : (*hb)["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "agentVersion", "uptime", "system", "modules", "machineId"}));
  EXPECT_EQ((*hb)["data"]["agentVersion"], version::Version);
  // The first heartbeat goes out one 30-second interval after start, and the agent cannot have
  // been up longer than since we spawned it.
  double uptime = (*hb)["data"]["uptime"];
  EXPECT_GE(uptime, 29.0);
  EXPECT_LE(uptime, since_spawn.count());
  std::vector<std::string> sys;
  for (auto& [k, v] : (*hb)["data"]["system"].items()) sys.push_back(k);
  EXPECT_EQ(sys, (std::vector<std::string>{"cpuPercent", "ramUsed", "ramTotal", "ramPercent", "diskUsed", "diskTotal",
                                           "diskPercent"}));
  EXPECT_EQ((*hb)["data"]["modules"]["stub"]["state"], "disabled");
}

TEST_F(PlatformLink, ReconnectsAndForwardsLogsAfterPlatformRestart) {
  AgentProcess agent(dir, {});
  ASSERT_TRUE(server->WaitForAgents(1, 20s));
  restart_platform();
  ASSERT_TRUE(server->WaitForAgents(1, 30s)) << "no reconnect";
  send(R"({"type":"command","commandId":"r1","command":"ping"})");
  ASSERT_TRUE(inbox->result("r1"));
  // The records logged while the link was down arrive after it is back.
  auto log = inbox->take(
      [](const core::ojson& m) {
        return m.value("type", "") == "log" && m["data"].value("message", "") == "websocket disconnected, will reconnect";
      },
      15s);
  EXPECT_TRUE(log);
}

TEST_F(PlatformLink, LegacyFallbackExactlyOnce) {
  server->SetRejectHeaderAuth(true);
  AgentProcess agent(dir, {});
  ASSERT_TRUE(server->WaitForAgents(1, 20s));
  EXPECT_EQ(server->Agents().at(0).auth, "legacy-query");
  auto hs = server->Handshakes();
  ASSERT_GE(hs.size(), 2u);
  EXPECT_EQ(hs[0].status, 401);
  EXPECT_EQ(hs[1].target, "/api/v1/agents/ws?agent_id=agent-e2e&key=sk-e2e-key");
  // Legacy mode stays for 30 minutes: the next connection goes the legacy way directly.
  server->DropAll();
  ASSERT_TRUE(server->WaitForHandshakes(3, 20s));
  EXPECT_EQ(server->Handshakes()[2].auth, "legacy-query");
  std::string log = slurp(dir.file("telvarinox-agent.log"));
  EXPECT_EQ(log.find("sk-e2e-key"), std::string::npos) << "the key must not reach the log";
}

TEST_F(PlatformLink, BothRejectedMeansNoSecondLegacyAttemptAndProxyChallengeNone) {
  server->SetRejectHeaderAuth(true);
  server->SetRejectLegacy(true);
  AgentProcess agent(dir, {});
  ASSERT_TRUE(server->WaitForHandshakes(4, 30s));
  auto hs = server->Handshakes();
  int legacy = 0;
  for (const auto& h : hs) legacy += h.target.find("key=") != std::string::npos;
  EXPECT_EQ(legacy, 1);
  agent.signal(SIGKILL);
  agent.wait_exit(10s);

  restart_platform();
  server->SetProxyChallenge(true);
  AgentProcess again(dir, {});
  ASSERT_TRUE(server->WaitForHandshakes(2, 20s));
  for (const auto& h : server->Handshakes()) EXPECT_EQ(h.target.find("key="), std::string::npos) << h.target;
}

TEST_F(PlatformLink, RunEndEvents) {
  {
    AgentProcess agent(dir, {});
    ASSERT_TRUE(server->WaitForAgents(1, 20s));
    agent.signal(SIGKILL);
    agent.wait_exit(10s);
  }
  // The platform is down at first: the report waits for the first connection that works.
  restart_platform(false);
  auto failed_dials = [&] {
    std::string log = slurp(dir.file("telvarinox-agent.log"));
    size_t n = 0;
    for (size_t at = log.find("websocket connection failed"); at != std::string::npos;
         at = log.find("websocket connection failed", at + 1))
      ++n;
    return n;
  };
  size_t failed_before = failed_dials();
  AgentProcess agent(dir, {});
  ASSERT_TRUE(testsupport::eventually([&] { return failed_dials() > failed_before; }, 60s))
      << "the agent never tried while the platform was down";
  restart_platform();
  auto ev = inbox->event("beendet_ohne_freigabe", 30s);
  ASSERT_TRUE(ev);
  std::vector<std::string> keys;
  for (auto& [k, v] : (*ev)["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"erkanntAt", "event", "gestartetAt", "hostname", "text"}));
  EXPECT_TRUE((*ev)["data"]["text"].get<std::string>().starts_with(
      "Der Agent-Dienst wurde beendet, ohne dass ein Passwort freigegeben wurde"));
  size_t before = server->Handshakes().size();
  server->DropAll();
  ASSERT_TRUE(server->WaitForHandshakes(before + 1, 20s));
  ASSERT_TRUE(server->WaitForAgents(1, 20s));
  send(R"({"type":"command","commandId":"x","command":"ping"})");
  ASSERT_TRUE(inbox->result("x"));
  EXPECT_FALSE(inbox->event("beendet_ohne_freigabe", 1s)) << "reported twice";
  EXPECT_FALSE(inbox->event("lauf_sauber", 1s));

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(20s), std::optional<int>(0));
  AgentProcess clean(dir, {});
  ASSERT_TRUE(inbox->event("lauf_sauber", 20s));
  server->DropAll();
  ASSERT_TRUE(inbox->event("lauf_sauber", 20s)) << "lauf_sauber goes out on every connection";
  EXPECT_FALSE(inbox->event("beendet_ohne_freigabe", 1s));
}

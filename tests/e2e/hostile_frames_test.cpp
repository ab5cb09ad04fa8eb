// The real agent against frames a broken or hostile platform (or anything on the path of a
// ws:// link) could send, and against settings that cannot work.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/file.h"
#include "core/json.h"
#include "core/strings.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"

using namespace tlx;
using namespace std::chrono_literals;
using devplatform::PlatformServer;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::eventually;
using testsupport::slurp;

namespace {

std::string nest(int n) { return std::string(n, '[') + std::string(n, ']'); }

std::string command(const std::string& id, const std::string& name, const std::string& payload = "") {
  std::string f = R"({"type":"command","commandId":")" + id + R"(","command":")" + name + "\"";
  if (!payload.empty()) f += ",\"payload\":" + payload;
  return f + "}";
}

// Every result the agent sends, counted per command identifier.
class Results {
 public:
  explicit Results(PlatformServer& s) {
    s.SetOnMessage([this](uint64_t, const std::string& text) {
      auto j = core::parse_json(text);
      if (!j || j->value("type", "") != "result") return;
      std::lock_guard lk(mu_);
      auto id = j->value("commandId", "");
      ++count_[id];
      data_[id] = (*j)["data"];
    });
  }
  int count(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = count_.find(id);
    return it == count_.end() ? 0 : it->second;
  }
  core::json data(const std::string& id) {
    std::lock_guard lk(mu_);
    return data_[id];
  }
  std::map<std::string, int> counts() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> count_;
  std::map<std::string, core::json> data_;
};

// The largest message the agent takes from the platform.
constexpr size_t kGrenze = 1u << 20;

// A ping of exactly n bytes, its payload a string of padding.
std::string frame_of(size_t n, const std::string& id) {
  std::string rahmen = command(id, "ping", "\"\"");
  return command(id, "ping", "\"" + std::string(n - rahmen.size(), 'x') + "\"");
}

void register_dir(const AgentDir& dir, const std::string& url) {
  ASSERT_TRUE(core::write_file(dir.file(".env"),
                               "AGENT_SERVER_URL=" + url + "\nAGENT_LOG_LEVEL=debug\nAGENT_MODULES_ENABLED=\n", 0644));
  ASSERT_TRUE(secrets::Save(dir.file("credentials.dat"), "agent-e2e", "sk-e2e-key", ""));
}

}  // namespace

TEST(HostileFrames, AgentStaysUpAndAnswersEveryCommandExactlyOnce) {
  PlatformServer server(devplatform::PlatformServerOptions{0, "agent-e2e", "sk-e2e-key", true});
  ASSERT_TRUE(server.Start());
  Results results(server);
  AgentDir dir("hostile");
  register_dir(dir, server.url());
  AgentProcess agent(dir, {});
  ASSERT_TRUE(server.WaitForAgents(1, 20s)) << slurp(agent.stderr_path());
  auto send = [&](const std::string& frame, bool binary = false) { ASSERT_EQ(server.SendToAgent(frame, binary), 1u); };

  // Dropped as undecodable: they carry no command that could be answered.
  send(command("deep-payload", "ping", nest(200000)));
  send(R"({"type":"command","commandId":"deep-data","command":"ping","data":)" + nest(200000) + "}");
  send(R"({"type":"command","commandId":7,"command":"ping"})");
  send(R"({"type":"command","commandId":"wrong-command-type","command":["ping"]})");
  send(R"({"type":5,"payload":{"password":"hunter2-in-a-bad-frame"}})");
  send(command("deep-params", "execute", R"({"module":"stub","command":{"name":"x","params":)" + nest(200000) + "}}"));
  // Decoded, and answered with a failure by their handler.
  send(command("wrong-payload-type", "execute", R"({"module":5})"));
  send(command("null-payload", "set_exit_password", "null"));
  // Another frame type, the largest frame the link takes, and a burst.
  send(command("binary", "ping"), true);
  send(frame_of(kGrenze, "big"));
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i) send(command("burst-" + std::to_string(i), "no-such-command"));
  send(command("final", "ping"));

  ASSERT_TRUE(eventually([&] { return results.count("final") > 0; }, 120s)) << slurp(dir.file("telvarinox-agent.log"));
  ASSERT_TRUE(eventually([&] { return results.counts().size() >= kBurst + 5; }, 60s));
  EXPECT_FALSE(agent.wait_exit(0ms)) << "the agent ended";
  EXPECT_EQ(server.Handshakes().size(), 1u) << "the link was dropped";

  for (const char* id : {"deep-payload", "deep-data", "deep-params", "wrong-command-type"})
    EXPECT_EQ(results.count(id), 0) << id;
  for (const char* id : {"wrong-payload-type", "null-payload"}) {
    EXPECT_EQ(results.count(id), 1) << id;
    EXPECT_FALSE(results.data(id)["success"].get<bool>()) << id;
  }
  EXPECT_EQ(core::dump(results.data("null-payload")),
            R"({"error":"set_exit_password: kein bcrypt-Hash","success":false})");
  for (const char* id : {"binary", "big", "final"}) {
    EXPECT_EQ(results.count(id), 1) << id;
    EXPECT_EQ(core::dump(results.data(id)), R"({"result":{"pong":"ok"},"success":true})") << id;
  }
  for (int i = 0; i < kBurst; ++i) {
    auto id = "burst-" + std::to_string(i);
    ASSERT_EQ(results.count(id), 1) << id;
    EXPECT_EQ(results.data(id)["error"], "unknown command: no-such-command");
  }

  // The link was dropped: the agent is back and answers a ping (asked again until it is).
  auto wieder_da = [&](const std::string& id) {
    return eventually(
        [&] {
          server.SendToAgent(command(id, "ping"));
          return eventually([&] { return results.count(id) > 0; }, 1s);
        },
        30s);
  };

  // Invalid UTF-8 in a text frame fails the WebSocket connection, as the protocol demands: the
  // agent reconnects and answers again; the broken frame is not answered.
  send(command("utf8-\xff\xfe", "ping"));
  ASSERT_TRUE(server.WaitForHandshakes(2, 30s));
  ASSERT_TRUE(wieder_da("after-utf8"));
  EXPECT_EQ(results.count("utf8-\xff\xfe"), 0);
  EXPECT_FALSE(agent.wait_exit(0ms));

  // One byte beyond the largest message: refused unread, the connection closed and built anew.
  send(frame_of(kGrenze + 1, "too-big"));
  ASSERT_TRUE(server.WaitForHandshakes(3, 30s));
  ASSERT_TRUE(wieder_da("after-too-big"));
  EXPECT_EQ(results.count("too-big"), 0);
  EXPECT_FALSE(agent.wait_exit(0ms));

  // Undecodable frames are logged short and masked.
  std::string log = slurp(dir.file("telvarinox-agent.log"));
  EXPECT_NE(log.find("failed to parse message"), std::string::npos);
  EXPECT_NE(log.find("nesting deeper than"), std::string::npos);
  EXPECT_NE(log.find("msg=\"websocket: Nachricht ueber der Groessengrenze -- Verbindung wird neu aufgebaut\" grenze=1048576"),
            std::string::npos);
  EXPECT_EQ(log.find("hunter2-in-a-bad-frame"), std::string::npos);
  for (const auto& line : core::split(log, "\n")) EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
}

// A port that cannot be dialled is a clear error in the log and the agent keeps retrying.
TEST(HostileFrames, InvalidPortsAreRetriedWithAClearError) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"https://127.0.0.1:/", {}, "invalid port \\\"\\\""},
      {"http://127.0.0.1:70000", {}, "invalid port \\\"70000\\\""},
      {"http://127.0.0.1:9", {{"http_proxy", "http://127.0.0.1:"}, {"no_proxy", ""}}, "proxy: invalid proxy URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AgentDir dir("badport");
    register_dir(dir, c.url);
    AgentProcess agent(dir, {}, c.env);
    auto failures = [&] {
      std::string log = slurp(dir.file("telvarinox-agent.log"));
      size_t n = 0;
      for (const auto& line : core::split(log, "\n"))
        if (line.find("websocket connection failed") != std::string::npos && line.find(c.want) != std::string::npos) ++n;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return failures() >= 2; }, 30s)) << slurp(dir.file("telvarinox-agent.log"));
    EXPECT_FALSE(agent.wait_exit(0ms));
  }
}

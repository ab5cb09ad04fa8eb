// The monitoring module through the real binary and the development platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>

#include "core/file.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/fake_dsm.h"
#include "support/http_test_server.h"
#include "support/loopback_listener.h"
#include "support/peer_process.h"
#include "support/platform_inbox.h"
#include "support/snmpd_peer.h"
#include "support/test_certs.h"

using namespace tlx;
using namespace std::chrono_literals;
using devplatform::PlatformServer;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::FakeDsm;
using testsupport::Inbox;
using testsupport::slurp;

namespace {

bool is_type(const core::ojson& m, const char* type) { return m.value("type", "") == type; }

bool maps_library(pid_t pid, std::string_view soname) {
  return slurp("/proc/" + std::to_string(pid) + "/maps").find(soname) != std::string::npos;
}

class MonitoringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Restarted on the same port: one that nothing else running beside is handed meanwhile.
    start_platform(static_cast<uint16_t>(testsupport::restartable_tcp_port()));
    ASSERT_TRUE(testsupport::link_to_platform(dir, server->url(), "agent-mon", "sk-mon-key"));
  }
  void start_platform(uint16_t port) {
    server = std::make_unique<PlatformServer>(devplatform::PlatformServerOptions{port, "agent-mon", "sk-mon-key", true});
    auto st = server->Start();
    ASSERT_TRUE(st) << st.error().text();
    inbox = std::make_unique<Inbox>(*server);
  }
  void stop_platform() {
    inbox.reset();
    server.reset();
  }
  // Sends a monitoring command and returns the "data" of its result.
  core::ojson execute(const std::string& id, const std::string& name, const std::string& params) {
    std::string frame = R"({"type":"command","commandId":")" + id +
                        R"(","command":"execute","payload":{"module":"monitoring","command":{"name":")" + name +
                        R"(","params":)" + params + "}}}";
    EXPECT_EQ(server->SendToAgent(frame), 1u);
    auto r = inbox->result(id, 60s);
    EXPECT_TRUE(r) << name;
    return r ? (*r)["data"] : core::ojson();
  }

  AgentDir dir{"monitoring"};
  std::unique_ptr<PlatformServer> server;
  std::unique_ptr<Inbox> inbox;
};

TEST_F(MonitoringE2E, FiveChecksInEveryCycleAndOnCommand) {
  testsupport::TestServer web;
  web.on("/health", testsupport::Reply{200, {}, "ok", 0ms});
  testsupport::LoopbackListener listener;
  AgentProcess agent(dir, {}, {{"TLX_DEV_MONITORING_PERIOD_MS", "300"}});
  ASSERT_TRUE(server->WaitForAgents(1, 20s)) << slurp(agent.stderr_path());

  // Cycles run before any check is configured: "checks" is an empty list then.
  auto empty = inbox->take([](const core::ojson& m) { return is_type(m, "metrics"); }, 20s);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["data"]["checks"], core::ojson::array());
  EXPECT_GT((*empty)["data"]["system"]["ramTotal"].get<uint64_t>(), 0u);

  std::string checks = R"([{"type":"http","name":"web","url":")" + web.url("/health") +
                       R"("},{"type":"tcp","name":"port","host":"127.0.0.1","port":)" +
                       std::to_string(listener.port()) +
                       R"(},{"type":"process","name":"agent","processName":"telvarinox-agent.exe"},)"
                       R"({"type":"ping","name":"lo","host":"127.0.0.1","timeout":2},)"
                       R"({"type":"disk","name":"root","mountpoint":"C:","threshold":100}])";
  EXPECT_EQ(core::dump(execute("m1", "configure_checks", checks)),
            R"({"success":true,"result":{"status":"checks updated","count":"5"}})");

  const std::vector<std::string> names{"web", "port", "agent", "lo", "root"};
  // The root disk check reads the host's real disk: at 90 % of its threshold of 100 it warns, which
  // says how full the machine is, not whether the check works.
  auto statuses_of = [](const core::ojson& list) {
    std::vector<std::string> out;
    for (const auto& r : list) {
      std::string status = r.value("status", "");
      if (r.value("name", "") == "root" && status == "warning") status = "ok";
      out.push_back(r.value("name", "") + "=" + status);
    }
    return out;
  };
  const std::vector<std::string> all_ok{"web=ok", "port=ok", "agent=ok", "lo=ok", "root=ok"};
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto m = inbox->take(
        [](const core::ojson& m) { return is_type(m, "metrics") && m["data"]["checks"].size() == 5; }, 20s);
    ASSERT_TRUE(m) << "cycle " << cycle;
    EXPECT_EQ(statuses_of((*m)["data"]["checks"]), all_ok) << core::dump((*m)["data"]["checks"]);
  }
  auto run = execute("m2", "run_checks", "null");
  ASSERT_TRUE(run["success"].get<bool>());
  EXPECT_EQ(statuses_of(run["result"]), all_ok);
  EXPECT_THAT(run["result"][3]["message"].get<std::string>(), ::testing::StartsWith("Ping ok"));

  auto metrics = execute("m3", "get_metrics", "null");
  EXPECT_EQ(metrics["result"]["checks"].size(), 5u);
  EXPECT_TRUE(core::parse_rfc3339(metrics["result"]["updated"].get<std::string>()));

  auto probe = execute("m4", "test_connection", R"({"type":"ping","host":"127.0.0.1","deviceId":12})");
  EXPECT_EQ(probe["result"]["result"]["status"], "ok");
  EXPECT_EQ(probe["result"]["metrics"][1]["metricName"], "packet_loss_percent");
  EXPECT_EQ(core::dump(execute("m5", "get_dsm_info", "{}")["success"]), "false");
  auto unknown = execute("m6", "nope", "null");
  EXPECT_EQ(unknown["error"], "unknown monitoring command: nope");

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(20s), std::optional<int>(0));
}

TEST_F(MonitoringE2E, WebsiteCertificatesAndKeywords) {
  using testsupport::make_cert;
  auto valid_cert = make_cert({.cn = "valid.test", .alt_names = {"IP:127.0.0.1"}});
  auto expired_cert = make_cert({.cn = "expired.test", .alt_names = {"IP:127.0.0.1"}, .valid_from = -40 * 86400L,
                                 .valid_until = -10 * 86400L});
  testsupport::TestServer valid(valid_cert.identity()), expired(expired_cert.identity()),
      self_signed(testsupport::TestServer::Mode::tls), plain;
  for (auto* s : {&valid, &expired, &self_signed}) s->on("/", testsupport::Reply{200, {}, "secure", 0ms});
  plain.on("/shop", testsupport::Reply{200, {}, "<h1>Sommerangebot</h1>", 0ms});

  AgentProcess agent(dir, {});
  ASSERT_TRUE(server->WaitForAgents(1, 20s)) << slurp(agent.stderr_path());
  // The valid certificate is trusted by no store on this machine: its check trusts it by setting.
  std::string sites = R"([{"websiteId":1,"url":")" + valid.url("/") + R"(","verifyCert":false},)" +
                      R"({"websiteId":2,"url":")" + expired.url("/") + R"("},)" +
                      R"({"websiteId":3,"url":")" + self_signed.url("/") + R"("},)" +
                      R"({"websiteId":4,"url":")" + plain.url("/shop") + R"(","keywordMatch":"Sommerangebot"},)" +
                      R"({"websiteId":5,"url":")" + plain.url("/shop") + R"(","keywordMatch":"Winter"}])";
  EXPECT_EQ(execute("w1", "configure_websites", sites)["result"]["count"], "5");
  // The website round runs every 30 seconds.
  auto report = inbox->take([](const core::ojson& m) { return is_type(m, "website_results"); }, 45s);
  ASSERT_TRUE(report);
  const auto& r = (*report)["data"];
  ASSERT_EQ(r.size(), 5u) << core::dump(r);
  EXPECT_EQ(r[0]["status"], "ok");
  EXPECT_EQ(r[0]["certificate"]["subject"], "CN=valid.test");
  EXPECT_GE(r[0]["certificate"]["daysLeft"].get<int>(), 29);
  EXPECT_EQ(r[1]["status"], "warning");
  EXPECT_THAT(r[1]["errorMessage"].get<std::string>(), ::testing::StartsWith("E-AP-21108: TLS-Zertifikat"));
  EXPECT_LT(r[1]["certificate"]["daysLeft"].get<int>(), -9);
  EXPECT_EQ(r[2]["status"], "warning");
  EXPECT_EQ(r[2]["certificate"]["issuer"], "CN=tlx test");
  EXPECT_EQ(r[2]["statusCode"], 200);
  EXPECT_EQ(r[3]["status"], "ok");
  EXPECT_EQ(r[4]["status"], "warning");
  EXPECT_EQ(r[4]["errorMessage"], "Keyword 'Winter' nicht im Response-Body gefunden (HTTP 200)");
  for (const auto& x : r) EXPECT_EQ(x["checkedFrom"], "agent");
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(20s), std::optional<int>(0));
}

TEST_F(MonitoringE2E, SnmpAndDsmDevices) {
  if (testsupport::SnmpdPeer::binary().empty()) GTEST_SKIP() << testsupport::SnmpdPeer::kSkip;
  testsupport::SnmpdPeer snmpd;
  ASSERT_TRUE(snmpd.running()) << snmpd.log();
  testsupport::FakeDsm nas;
  nas.set({.update_available = true});
  AgentProcess agent(dir, {},
                     {{"TLX_DEV_MONITORING_PERIOD_MS", "500"},
                      {"TLX_DEV_DSM_REPORT_DELAY_MS", "0"},
                      {"TLX_DEV_DSM_REPORT_PERIOD_MS", "1000"}});
  ASSERT_TRUE(server->WaitForAgents(1, 20s)) << slurp(agent.stderr_path());
  // The SNMP library costs an agent without devices nothing.
  EXPECT_FALSE(maps_library(agent.pid(), "/libnetsnmp.so"));
  const auto& o = snmpd.options();
  const std::string port = std::to_string(snmpd.port());
  std::string devices =
      R"([{"deviceId":101,"tenantId":1,"name":"switch","deviceType":"switch","ipAddress":"127.0.0.1","port":)" + port +
      R"(,"pollingMethod":"snmp","snmpVersion":"v2c","snmpCommunity":")" + o.community + R"(","intervalSec":60},)" +
      R"({"deviceId":102,"tenantId":1,"name":"router","ipAddress":"127.0.0.1","port":)" + port +
      R"(,"pollingMethod":"snmp","snmpVersion":"v3","snmpV3User":")" + o.user + R"(","snmpV3AuthPass":")" +
      o.auth_pass + R"(","snmpV3PrivPass":")" + o.priv_pass + R"("},)" +
      R"({"deviceId":103,"tenantId":1,"name":"nas","ipAddress":"127.0.0.1","port":)" + std::to_string(nas.port()) +
      R"(,"pollingMethod":"dsm_api","dsmUsername":"admin","dsmPassword":")" + FakeDsm::kPassword +
      R"(","dsmUseHttps":true}])";
  EXPECT_EQ(core::dump(execute("d1", "configure_devices", devices)),
            R"({"success":true,"result":{"status":"devices updated","count":"3"}})");

  auto results = inbox->take([](const core::ojson& m) { return is_type(m, "device_results") && m["data"].size() == 3; }, 30s);
  ASSERT_TRUE(results);
  EXPECT_TRUE(maps_library(agent.pid(), "/libnetsnmp.so"));
  const auto& r = (*results)["data"];
  auto names_of = [](const core::ojson& d) {
    std::vector<std::string> out;
    for (const auto& m : d["metrics"]) out.push_back(m["metricName"]);
    return out;
  };
  for (int i : {0, 1}) {
    EXPECT_EQ(r[i]["deviceId"], 101 + i);
    EXPECT_EQ(r[i]["status"], "ok") << core::dump(r[i]);
    EXPECT_THAT(r[i]["message"].get<std::string>(), ::testing::StartsWith("SNMP ok (test-snmpd, "));
    EXPECT_THAT(names_of(r[i]), ::testing::ElementsAre("latency_ms", "uptime_seconds", "cpu_percent"));
  }
  EXPECT_EQ(r[2]["deviceId"], 103);
  EXPECT_EQ(r[2]["status"], "ok") << core::dump(r[2]);
  EXPECT_THAT(r[2]["message"].get<std::string>(), ::testing::HasSubstr("Update verfuegbar: DSM 7.2.2-72806"));
  auto dsm_names = names_of(r[2]);
  EXPECT_EQ(dsm_names.front(), "response_ms");
  EXPECT_EQ(dsm_names.back(), "package_updates_count");

  auto report = inbox->take([](const core::ojson& m) { return is_type(m, "dsm_info_report"); }, 30s);
  ASSERT_TRUE(report);
  EXPECT_EQ(core::dump((*report)["data"]),
            R"({"deviceId":103,"version":"DSM 7.2.1-69057","updateAvailable":true,"updateVersion":"DSM 7.2.2-72806"})");

  std::string nas_params = R"({"type":"synology_dsm","host":"127.0.0.1","port":)" + std::to_string(nas.port()) +
                           R"(,"dsmUsername":"admin","dsmPassword":")" + FakeDsm::kPassword + R"(","dsmUseHttps":true})";
  EXPECT_EQ(execute("d2", "get_dsm_info", nas_params)["result"]["updateVersion"], "DSM 7.2.2-72806");
  EXPECT_EQ(core::dump(execute("d3", "trigger_dsm_update", nas_params)["result"]),
            R"({"message":"DSM Update angestossen"})");
  auto probe = execute("d4", "test_connection", R"({"type":"snmp","host":"127.0.0.1","port":)" + port +
                                                    R"(,"community":"public","deviceId":9})");
  EXPECT_EQ(probe["result"]["result"]["status"], "ok");

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(20s), std::optional<int>(0));
  // The library's state stays in the agent's directory; no secret reached the log.
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("snmp")));
  std::string log = slurp(dir.file("telvarinox-agent.log"));
  for (const std::string& secret : {o.auth_pass, o.priv_pass, std::string(FakeDsm::kPassword), std::string(FakeDsm::kSid)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;

  // The NAS's certificate was pinned at first contact and stays pinned across a restart: a
  // device that now presents another one gets no login.
  const std::string key = "127.0.0.1:" + std::to_string(nas.port());
  auto pins = core::parse_ojson(slurp(dir.file("dsm-pins.json")));
  ASSERT_TRUE(pins);
  EXPECT_TRUE(pins->contains(key)) << core::dump(*pins);
  nas.present(testsupport::make_cert({.cn = "nas", .alt_names = {"IP:127.0.0.1"}}).identity());
  const int logins = nas.logins();
  (void)inbox->drain(300ms);  // what the first run sent
  AgentProcess again(dir, {}, {{"TLX_DEV_MONITORING_PERIOD_MS", "500"}});
  ASSERT_TRUE(server->WaitForAgents(1, 20s)) << slurp(again.stderr_path());
  std::string nas_only = R"([{"deviceId":103,"name":"nas","ipAddress":"127.0.0.1","port":)" +
                         std::to_string(nas.port()) + R"(,"pollingMethod":"dsm_api","dsmUsername":"admin","dsmPassword":")" +
                         FakeDsm::kPassword + R"(","dsmUseHttps":true}])";
  execute("d5", "configure_devices", nas_only);
  auto refused = inbox->take([](const core::ojson& m) { return is_type(m, "device_results"); }, 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["data"][0]["status"], "critical");
  EXPECT_THAT((*refused)["data"][0]["message"].get<std::string>(),
              ::testing::StartsWith("E-AP-21014: TLS-Zertifikat von " + key + " hat sich geaendert"));
  EXPECT_EQ(nas.logins(), logins);
  again.signal(SIGTERM);
  ASSERT_EQ(again.wait_exit(20s), std::optional<int>(0));
}

// Counts the log lines that contain every one of the texts.
size_t count_lines(const std::string& text, std::initializer_list<std::string_view> needles) {
  size_t n = 0;
  for (const auto& line : core::split(text, "\n")) {
    bool all = true;
    for (auto s : needles) all = all && line.find(s) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

struct Outage {
  std::vector<core::ojson> metrics;  // every "metrics" message, in arrival order
  size_t collected = 0;              // cycles the agent ran (its debug log)
  size_t dropped = 0;                // messages the full outbox discarded
  core::SysTime down_at{};
};

TEST_F(MonitoringE2E, OutboxHoldsReportsWhileTheLinkIsDown) {
  const uint16_t port = server->port();
  for (auto [outage, expect_drops] : {std::pair{3s, false}, std::pair{18s, true}}) {
    SCOPED_TRACE(outage.count());
    AgentDir adir{"outbox"};
    ASSERT_TRUE(core::write_file(adir.file(".env"), slurp(dir.file(".env")), 0644));
    ASSERT_TRUE(core::write_file(adir.file("credentials.dat"), slurp(dir.file("credentials.dat")), 0600));
    AgentProcess agent(adir, {}, {{"TLX_DEV_MONITORING_PERIOD_MS", "50"}});
    ASSERT_TRUE(server->WaitForAgents(1, 20s)) << slurp(agent.stderr_path());
    ASSERT_TRUE(inbox->take([](const core::ojson& m) { return is_type(m, "metrics"); }, 20s));

    Outage o;
    auto keep = [&](std::vector<core::ojson> msgs) {
      for (auto& m : msgs)
        if (is_type(m, "metrics")) o.metrics.push_back(std::move(m));
    };
    o.down_at = core::system_clock().now();
    server->Stop();
    keep(inbox->drain(300ms));
    size_t before = o.metrics.size();
    stop_platform();
    std::this_thread::sleep_for(outage);
    start_platform(port);
    ASSERT_TRUE(server->WaitForAgents(1, 40s)) << "no reconnect";
    auto connected_at = core::system_clock().now();
    keep(inbox->drain(3s));
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(20s), std::optional<int>(0));
    keep(inbox->drain(500ms));

    std::string log = slurp(adir.file("telvarinox-agent.log"));
    o.collected = count_lines(log, {"monitoring: collected"});
    o.dropped = count_lines(log, {"Nachsenden fehlgeschlagen", "wartend=250"});
    ASSERT_GT(o.metrics.size(), before);
    // In their original order, with only the discarded ones missing.
    std::vector<std::string> stamps;
    for (const auto& m : o.metrics) stamps.push_back(m["data"]["system"]["timestamp"]);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_EQ(std::set<std::string>(stamps.begin(), stamps.end()).size(), stamps.size());
    // Only the discarded ones are missing, and the few the agent had already written into the
    // connection when the platform went away unread: the link has no acknowledgements, and
    // noticing the loss takes a few of these 50 ms periods (more under a sanitizer).
    EXPECT_LE(o.metrics.size() + o.dropped, o.collected);
    EXPECT_GE(o.metrics.size() + o.dropped + 4, o.collected);
    auto first_after = *core::parse_rfc3339(o.metrics[before]["data"]["system"]["timestamp"].get<std::string>());
    if (!expect_drops) {
      EXPECT_EQ(o.dropped, 0u);
      // The first report after the gap is the first one held, from the start of the outage.
      EXPECT_LT(first_after - o.down_at, 1s);
      (void)connected_at;
    } else {
      EXPECT_GT(o.dropped, 0u);
      // The oldest went: the first one held is from well into the outage.
      EXPECT_GT(first_after - o.down_at, 2s);
      size_t held = 0;
      for (size_t i = before; i < o.metrics.size(); ++i) {
        auto t = *core::parse_rfc3339(o.metrics[i]["data"]["system"]["timestamp"].get<std::string>());
        if (t < connected_at) ++held;
      }
      // Held while down: the bound, and the one or two made while the test saw the connection come.
      EXPECT_GE(held, 250u);
      EXPECT_LE(held, 253u);
    }
  }
}

}  // namespace

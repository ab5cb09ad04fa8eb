// The storage, CI runner and Gitea modules through the real binary and the development platform.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/digest.h"
#include "core/file.h"
#include "core/http.h"
#include "core/json.h"
#include "devplatform/platform_server.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/gitea_standin.h"
#include "support/http_test_server.h"
#include "support/platform_inbox.h"

using namespace tlx;
using namespace std::chrono_literals;
using devplatform::PlatformServer;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::Inbox;
using testsupport::slurp;

namespace {

namespace fs = std::filesystem;

class SideModulesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<PlatformServer>(devplatform::PlatformServerOptions{0, "agent-side", "sk-side", true});
    ASSERT_TRUE(server->Start());
    inbox = std::make_unique<Inbox>(*server);
    ASSERT_TRUE(testsupport::link_to_platform(dir, server->url(), "agent-side", "sk-side"));
  }
  void TearDown() override {
    agent.reset();
    inbox.reset();
    server.reset();
  }
  void start(std::map<std::string, std::string> env = {}) {
    agent = std::make_unique<AgentProcess>(dir, std::vector<std::string>{}, env);
    ASSERT_TRUE(server->WaitForAgents(1, 30s)) << slurp(agent->stderr_path());
  }
  // The data of the result of a platform command.
  core::ojson send(const std::string& command, const core::json& payload, std::chrono::milliseconds d = 60s) {
    std::string id = "c" + std::to_string(++seq);
    core::json frame{{"type", "command"}, {"commandId", id}, {"command", command}, {"payload", payload}};
    EXPECT_EQ(server->SendToAgent(core::dump(frame)), 1u);
    auto r = inbox->result(id, d);
    EXPECT_TRUE(r) << command << " got no result";
    return r ? (*r)["data"] : core::ojson();
  }
  std::string path(const std::string& name) const { return dir.file(name); }

  AgentDir dir{"side"};
  std::unique_ptr<PlatformServer> server;
  std::unique_ptr<Inbox> inbox;
  std::unique_ptr<AgentProcess> agent;
  int seq = 0;
};

TEST_F(SideModulesE2E, CIRunnerRunsStepsOnlyOnceInstalled) {
  start();
  auto refused = inbox->execute("cirunner", "cirunner.execute-step", {{"runId", "r1"}, {"command", "echo hi"}});
  EXPECT_EQ(refused["success"], false) << core::dump(refused);
  EXPECT_NE(refused.value("error", "").find("nicht aktiviert"), std::string::npos) << core::dump(refused);

  auto installed = send("install_module", {{"module", "cirunner"}, {"config", {{"workDir", path("ci")}}}});
  ASSERT_EQ(installed["success"], true) << core::dump(installed);

  auto r = inbox->execute("cirunner", "cirunner.execute-step",
                          {{"runId", "r1"}, {"stepName", "build"}, {"command", "echo hi; exit 3"}});
  ASSERT_EQ(r["success"], true) << core::dump(r);
  EXPECT_EQ(r["result"]["exitCode"], 3);
  EXPECT_EQ(r["result"]["stdout"], "hi\n");
  EXPECT_EQ(r["result"]["stepName"], "build");

  auto slow = inbox->execute(
      "cirunner", "cirunner.execute-step",
      {{"runId", "r2"}, {"command", "sleep 120 & echo $! > child.pid; sleep 120"}, {"timeout", 2}});
  ASSERT_EQ(slow["success"], true) << core::dump(slow);
  EXPECT_EQ(slow["result"]["exitCode"], -1);
  EXPECT_EQ(slow["result"]["error"], "step timed out after 2s");
  auto pid = core::read_file(path("ci/runs/r2/child.pid"));
  ASSERT_TRUE(pid);
  pid_t child = std::stoi(*pid);
  EXPECT_TRUE(testsupport::eventually([&] { return !testsupport::process_running(child); }, 5s)) << "the step's child survived";

  EXPECT_EQ(*core::file_mode(path("ci/runs/r1")), 0700u);
  auto runs = inbox->execute("cirunner", "cirunner.list-runs");
  EXPECT_EQ(runs["result"].size(), 2u) << core::dump(runs);
}

TEST_F(SideModulesE2E, StoragePreparesItsDirectoriesAndReportsAnUnusableOne) {
  start();
  ASSERT_TRUE(core::write_file(path("plainfile"), "x", 0644));
  auto bad = send("install_module", {{"module", "storage"}, {"config", {{"dataDir", path("plainfile/data")}}}});
  EXPECT_EQ(bad["success"], false);
  EXPECT_NE(bad.value("error", "").find("create data dir: mkdir " + path("plainfile/data")), std::string::npos)
      << core::dump(bad);

  auto ok = send("install_module",
                 {{"module", "storage"},
                  {"config",
                   {{"dataDir", path("store/data")},
                    {"storageBoxHost", "u1.example.invalid"},
                    {"storageBoxUser", "u1"},
                    {"storageBoxPass", "box-secret-9"}}}});
  ASSERT_EQ(ok["success"], true) << core::dump(ok);
  EXPECT_EQ(ok["result"]["message"], "storage ready on " + path("store/data"));
  EXPECT_TRUE(fs::is_directory(path("store/data/storagebox")));
  auto test = inbox->execute("storage", "storage.connectivity-test");
  EXPECT_EQ(test["result"]["passed"], true) << core::dump(test);

  ASSERT_EQ(send("configure", {{"module", "storage"}, {"config", {{"dataDir", "/proc/self"}}}})["success"], true);
  auto unusable = inbox->execute("storage", "storage.connectivity-test");
  EXPECT_EQ(unusable["result"]["passed"], false);
  EXPECT_TRUE(unusable["result"].value("writeTest", "").starts_with("FAIL: ")) << core::dump(unusable);

  EXPECT_TRUE(testsupport::eventually([&] {
    return slurp(path("telvarinox-agent.log")).find("manual mount required") != std::string::npos;
  }));
  for (const auto& raw : inbox->raw()) EXPECT_EQ(raw.find("box-secret-9"), std::string::npos) << raw;
  EXPECT_EQ(slurp(path("telvarinox-agent.log")).find("box-secret-9"), std::string::npos);
}

TEST_F(SideModulesE2E, GiteaInstallsFromTheMirrorRunsAndIsRemoved) {
  if (auto why = testsupport::gitea_standin_missing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::TestServer mirror;
  std::string script = testsupport::gitea_standin_script();
  mirror.on("/gitea/1.22.6/gitea-1.22.6-linux-amd64", testsupport::Reply{200, {}, script});
  start({{"AGENT_GITEA_DOWNLOAD_URL", mirror.url("")},
         {"AGENT_GITEA_TEST_SHA256", core::sha256_hex(script)},
         {"AGENT_GITEA_TEST_ACCOUNT", "nobody"}});

  int port = testsupport::free_port();
  std::string data = path("gitea");
  auto installed = send("install_module", {{"module", "gitea"}, {"config", {{"dataDir", data}, {"port", port}}}});
  ASSERT_EQ(installed["success"], true) << core::dump(installed) << slurp(path("telvarinox-agent.log"));
  EXPECT_EQ(installed["result"]["message"], "running on port " + std::to_string(port));
  core::HttpClient http({.timeout = 2s, .use_env_proxy = false});
  auto answers = [&](int p) {
    auto r = http.request(core::Context(), {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(p) + "/",
                                            .headers = {}, .body = {}});
    return r && r->status == 200;
  };
  EXPECT_TRUE(testsupport::eventually([&] { return answers(port); })) << "gitea does not answer";

  auto admin = inbox->execute("gitea", "gitea.create-admin", {{"password", "gitea-admin-pw"}, {"username", "root1"}});
  ASSERT_EQ(admin["success"], true) << core::dump(admin);
  EXPECT_EQ(admin["result"]["message"], "admin user created");
  EXPECT_EQ(admin["result"]["username"], "root1");

  auto removed = send("remove_module", {{"module", "gitea"}});
  ASSERT_EQ(removed["success"], true) << core::dump(removed);
  EXPECT_FALSE(answers(port));
  EXPECT_FALSE(fs::exists(data));
  for (const auto& raw : inbox->raw()) EXPECT_EQ(raw.find("gitea-admin-pw"), std::string::npos) << raw;
  EXPECT_EQ(slurp(path("telvarinox-agent.log")).find("gitea-admin-pw"), std::string::npos);

  // A tampered download is refused and leaves nothing to run.
  mirror.on("/gitea/1.22.6/gitea-1.22.6-linux-amd64", testsupport::Reply{200, {}, script + "# tampered\n"});
  auto tampered = send("install_module", {{"module", "gitea"}, {"config", {{"dataDir", data}, {"port", port}}}});
  EXPECT_EQ(tampered["success"], false);
  EXPECT_NE(tampered.value("error", "").find("sha256 mismatch"), std::string::npos) << core::dump(tampered);
  EXPECT_FALSE(fs::exists(data + "/gitea"));
}

}  // namespace

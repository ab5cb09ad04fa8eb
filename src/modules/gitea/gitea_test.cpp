#include "modules/gitea/gitea.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/digest.h"
#include "core/file.h"
#include "core/http.h"
#include "module/registry.h"
#include "support/eventually.h"
#include "support/gitea_standin.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

using namespace tlx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kBinPath = "/gitea/1.22.6/gitea-1.22.6-linux-amd64";
const std::string kPass = "adm1n-Pa$$ w0rd";

class GiteaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::gitea_standin_missing(); !why.empty()) GTEST_SKIP() << why;
    base = fs::temp_directory_path() / ("tlx-gitea-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(base);
    server.on(kBinPath, testsupport::Reply{200, {}, testsupport::gitea_standin_script()});
  }
  void TearDown() override {
    if (gitea) (void)gitea->Stop(ctx);
    fs::remove_all(base);
  }
  void make(std::string digest) {
    modules::gitea::Options o;
    o.base_url = server.url("");
    o.sha256_override = std::move(digest);
    gitea = modules::gitea::New(o);
    reg.Register(gitea);
  }
  std::string data() const { return (base / "gitea").string(); }
  bool answers(int port) {
    core::HttpClient c({.timeout = 2s, .use_env_proxy = false});
    auto r = c.request(ctx, {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/", .headers = {}, .body = {}});
    return r && r->status == 200;
  }
  core::Result<core::ojson> exec(const std::string& name, const core::json& params = core::json::object()) {
    return reg.ExecuteCommand(ctx, core::dump(core::json{{"module", "gitea"}, {"command", {{"name", name}, {"params", params}}}}));
  }

  static inline int counter = 0;
  fs::path base;
  testsupport::TestServer server;
  std::shared_ptr<modules::gitea::GiteaModule> gitea;
  module::Registry reg;
  core::Context ctx;
  testsupport::LogCapture logs;
};

TEST_F(GiteaTest, PinnedReleaseForThisHost) {
  auto r = modules::gitea::giteaRelease("linux", "amd64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "gitea-1.22.6-linux-amd64");
  EXPECT_EQ(r->sha256.size(), 64u);
  EXPECT_FALSE(modules::gitea::giteaRelease("plan9", "mips"));
}

TEST_F(GiteaTest, RefusedDownloadsLeaveNothingExecutable) {
  make(core::sha256_hex(testsupport::gitea_standin_script()));
  EXPECT_EQ(gitea->Start(ctx).error().text(), "gitea binary not found \xE2\x80\x94 install first");

  testsupport::TestServer empty;
  modules::gitea::Options o;
  o.base_url = empty.url("");
  auto missing = modules::gitea::New(o);
  auto r404 = missing->Install(ctx, {{"dataDir", data()}});
  ASSERT_FALSE(r404);
  EXPECT_EQ(r404.error().text(), "download gitea: download returned 404");
  EXPECT_EQ(missing->Status().Message, "not installed");
  EXPECT_FALSE(fs::exists(data() + "/gitea"));

  // The built-in digest of the real release: the stand-in does not match it.
  modules::gitea::Options real;
  real.base_url = server.url("");
  auto tampered = modules::gitea::New(real);
  auto bad = tampered->Install(ctx, {{"dataDir", data()}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("download gitea: sha256 mismatch for gitea-1.22.6-linux-amd64: got "))
      << bad.error().text();
  EXPECT_FALSE(fs::exists(data() + "/gitea"));
  EXPECT_FALSE(fs::exists(data() + "/gitea.download"));
  EXPECT_EQ(tampered->Status().Message, "not installed");
  EXPECT_FALSE(tampered->Start(ctx));
}

TEST_F(GiteaTest, InstallsStartsCreatesAnAdministratorStopsAndIsRemoved) {
  make(core::sha256_hex(testsupport::gitea_standin_script()));
  int port = testsupport::free_port();
  auto installed = reg.InstallModule(
      ctx, core::dump(core::json{{"module", "gitea"}, {"config", {{"dataDir", data()}, {"port", port}}}}));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ((*installed)["message"], "running on port " + std::to_string(port));
  for (const char* d : {"custom", "data", "log"}) EXPECT_TRUE(fs::is_directory(data() + "/" + d)) << d;
  EXPECT_EQ(*core::file_mode(data() + "/gitea") & 0777, 0755u);
  auto ini = core::read_file(gitea->appIniPath());
  ASSERT_TRUE(ini);
  EXPECT_NE(ini->find("\n[server]\nHTTP_PORT = " + std::to_string(port) + "\nROOT_URL = http://localhost:" +
                      std::to_string(port) + "/\nDISABLE_SSH = false\n"),
            std::string::npos)
      << *ini;
  EXPECT_NE(ini->find("\n\n[database]\nDB_TYPE = sqlite3\nPATH = " + data() + "/data/gitea.db\n"), std::string::npos);
  EXPECT_TRUE(ini->starts_with(";"));
  EXPECT_TRUE(testsupport::eventually([&] { return answers(port); })) << "gitea does not answer";

  auto version = exec("gitea.version");
  EXPECT_EQ(core::dump(*version), R"({"version":"1.22.6"})");

  // The administrator: no password, no account; the values reach Gitea as separate arguments.
  auto nopw = exec("gitea.create-admin", {{"password", ""}});
  ASSERT_FALSE(nopw);
  EXPECT_NE(nopw.error().text().find("Parameter 'password' ist Pflicht"), std::string::npos);
  auto dflt = exec("gitea.create-admin", {{"password", kPass}});
  ASSERT_TRUE(dflt) << dflt.error().text();
  EXPECT_EQ(core::dump(*dflt), R"({"message":"admin user created","username":"admin","email":"admin@localhost"})");
  auto odd = exec("gitea.create-admin", {{"password", kPass}, {"username", "a b; touch x"}, {"email", "$(id)@x"}});
  ASSERT_TRUE(odd) << odd.error().text();
  auto args = core::read_file(data() + "/admin-args");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, "--username\na b; touch x\n--email\n$(id)@x\n--password\n" + kPass + "\n--admin\n--config\n" +
                       data() + "/custom/conf/app.ini\n--work-path\n" + data() + "\n");
  EXPECT_FALSE(fs::exists(data() + "/x"));
  auto weak = exec("gitea.create-admin", {{"password", "weak-" + kPass}});
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().text(), "create admin: CreateUser: password *** is too weak \xE2\x80\x94 exit status 1");
  for (const auto& r : logs->records()) {
    std::string line = r.msg;
    for (const auto& a : r.attrs) line += " " + a.value.text();
    EXPECT_EQ(line.find(kPass), std::string::npos) << line;
  }

  // A new port reaches app.ini at once and the process at its next start.
  int port2 = testsupport::free_port();
  ASSERT_TRUE(reg.ConfigureModule(ctx, core::dump(core::json{{"module", "gitea"}, {"config", {{"port", port2}}}})));
  ini = core::read_file(gitea->appIniPath());
  EXPECT_NE(ini->find("HTTP_PORT = " + std::to_string(port2) + "\nROOT_URL = http://localhost:" + std::to_string(port2) + "/\n"),
            std::string::npos);
  EXPECT_TRUE(answers(port));
  ASSERT_TRUE(gitea->Configure(ctx, {{"dbType", "sqlite3\n[security]\nINSTALL_LOCK = false"}}));
  EXPECT_EQ(core::read_file(gitea->appIniPath())->find("INSTALL_LOCK = false"), std::string::npos);
  EXPECT_EQ(gitea->config().DBType, "sqlite3");
  ASSERT_TRUE(gitea->Start(ctx));
  EXPECT_TRUE(testsupport::eventually([&] { return answers(port2); }));
  EXPECT_FALSE(answers(port));

  ASSERT_TRUE(gitea->Stop(ctx));
  EXPECT_EQ(gitea->Status().Message, "stopped");
  EXPECT_FALSE(answers(port2));
  EXPECT_TRUE(logs->find("gitea: stopping"));

  ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"gitea"})"));
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(gitea->Status().Message, "not installed");
}

TEST_F(GiteaTest, AProcessThatDiesLeavesTheModuleInError) {
  make(core::sha256_hex(testsupport::gitea_standin_script()));
  ASSERT_TRUE(gitea->Install(ctx, {{"dataDir", data()}, {"port", testsupport::free_port()}}));
  ASSERT_TRUE(core::write_file(data() + "/die", "", 0644));
  ASSERT_TRUE(gitea->Start(ctx));
  ASSERT_TRUE(testsupport::eventually([&] { return gitea->Status().State == "error"; }));
  EXPECT_EQ(gitea->Status().Message, "exited: exit status 7");
  EXPECT_EQ(logs.attr("gitea: process exited unexpectedly", "error"), "exit status 7");

  // Uninstall keeping the data removes only the executable.
  ASSERT_TRUE(gitea->Uninstall(ctx, true));
  EXPECT_FALSE(fs::exists(data() + "/gitea"));
  EXPECT_TRUE(fs::exists(gitea->appIniPath()));
}

}  // namespace

#include "modules/gitea/gitea.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <filesystem>

#include "core/digest.h"
#include "core/file.h"
#include "core/http.h"
#include "core/strings.h"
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
  // Gitea runs as "nobody" here: it exists, so the module never asks for an account to be made.
  modules::gitea::Options options(std::string digest) {
    modules::gitea::Options o;
    o.base_url = server.url("");
    o.sha256_override = std::move(digest);
    o.service_user = "nobody";
    o.run_tool = [this](const core::Context&, const core::ProcessSpec& p) -> core::Result<core::ProcessResult> {
      std::lock_guard lk(tools_mu);
      tools.push_back(p.argv);
      return tool_reply;
    };
    return o;
  }
  void make(std::string digest) {
    gitea = modules::gitea::New(options(std::move(digest)));
    reg.Register(gitea);
  }
  // The user that owns what Gitea writes: nobody when the tests run as root.
  static uid_t gitea_uid() {
    if (::geteuid() != 0) return ::geteuid();
    passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 0;
  }
  static uid_t owner(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  bool signs_in(int port, const std::string& user, const std::string& password) {
    core::HttpClient c({.timeout = 5s, .use_env_proxy = false});
    auto r = c.request(ctx, {.method = "GET",
                             .url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/user",
                             .headers = {{"Authorization", "Basic " + core::base64_encode(user + ":" + password)}},
                             .body = {}});
    return r && r->status == 200;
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
  std::mutex tools_mu;
  std::vector<std::vector<std::string>> tools;  // what the module asked the account tools to do
  core::Result<core::ProcessResult> tool_reply = core::fail("no account tool in these tests");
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
  auto o = options("");
  o.base_url = empty.url("");
  auto missing = modules::gitea::New(o);
  auto r404 = missing->Install(ctx, {{"dataDir", data()}});
  ASSERT_FALSE(r404);
  EXPECT_EQ(r404.error().text(), "download gitea: download returned 404");
  EXPECT_EQ(missing->Status().Message, "not installed");
  EXPECT_FALSE(fs::exists(data() + "/gitea"));

  // The built-in digest of the real release: the stand-in does not match it.
  auto real = options("");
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

  // The administrator: no password, no account; the values reach Gitea as separate arguments,
  // and the password reaches it through its API alone, never on a command line.
  auto nopw = exec("gitea.create-admin", {{"password", ""}});
  ASSERT_FALSE(nopw);
  EXPECT_NE(nopw.error().text().find("Parameter 'password' ist Pflicht"), std::string::npos);
  auto dflt = exec("gitea.create-admin", {{"password", kPass}});
  ASSERT_TRUE(dflt) << dflt.error().text();
  EXPECT_EQ(core::dump(*dflt), R"({"message":"admin user created","username":"admin","email":"admin@localhost"})");
  EXPECT_TRUE(signs_in(port, "admin", kPass));
  auto odd = exec("gitea.create-admin", {{"password", kPass}, {"username", "a b; touch x"}, {"email", "$(id)@x"}});
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_TRUE(signs_in(port, "a b; touch x", kPass));
  auto args = core::read_file(data() + "/admin-args");
  ASSERT_TRUE(args);
  std::string create_args = "--username\n%s\n--email\n%s\n--random-password\n--must-change-password=false\n--admin\n"
                            "--config\n" + data() + "/custom/conf/app.ini\n--work-path\n" + data() + "\n";
  auto with = [&](std::string t, const std::string& user, const std::string& email) {
    t.replace(t.find("%s"), 2, user);
    t.replace(t.find("%s"), 2, email);
    return t;
  };
  EXPECT_EQ(*args, with(create_args, "admin", "admin@localhost") + with(create_args, "a b; touch x", "$(id)@x"));
  EXPECT_FALSE(fs::exists(data() + "/x"));
  auto weak = exec("gitea.create-admin", {{"password", "weak-" + kPass}, {"username", "w"}});
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().text(), "create admin: set password: PATCH http://127.0.0.1:" + std::to_string(port) +
                                     "/api/v1/admin/users/w returned 400: password does not meet complexity requirements");
  // The account with the password nobody knows is gone again: a second attempt may follow.
  EXPECT_FALSE(fs::exists(data() + "/users/w"));
  ASSERT_TRUE(exec("gitea.create-admin", {{"password", kPass}, {"username", "w"}}));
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

// Gitea refuses to run as root: it runs as an account of its own, which owns the folders the
// module made and the configuration Gitea writes its secrets into.
TEST_F(GiteaTest, RunsAsItsOwnAccountInFoldersItOwns) {
  make(core::sha256_hex(testsupport::gitea_standin_script()));
  int port = testsupport::free_port();
  ASSERT_TRUE(gitea->Install(ctx, {{"dataDir", data()}, {"port", port}}));
  ASSERT_TRUE(gitea->Start(ctx));
  ASSERT_TRUE(testsupport::eventually([&] { return answers(port); })) << gitea->Status().Message;
  EXPECT_EQ(gitea->Status().State, "running");
  for (const char* d : {"", "/custom", "/custom/conf", "/data", "/log", "/custom/conf/app.ini"})
    EXPECT_EQ(owner(data() + d), gitea_uid()) << d;
  EXPECT_EQ(*core::file_mode(data()), 0755u);
  for (const char* d : {"/custom", "/custom/conf", "/data", "/log"}) EXPECT_EQ(*core::file_mode(data() + d), 0750u) << d;
  EXPECT_EQ(*core::file_mode(gitea->appIniPath()), 0600u);
  // The executable stays root's; the folder above the data folder, made on the way, too.
  EXPECT_EQ(owner(data() + "/gitea"), 0u);
  EXPECT_EQ(owner(base.string()), ::geteuid());
  EXPECT_TRUE(tools.empty()) << "an account that exists is not made again";
}

TEST_F(GiteaTest, AMissingAccountIsMadeWithUseradd) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs Gitea as another account";
  auto o = options(core::sha256_hex(testsupport::gitea_standin_script()));
  o.service_user = "tlx-no-such-account-" + std::to_string(::getpid());
  tool_reply = core::ProcessResult{1, 0, "", "useradd: cannot lock /etc/passwd; try again later.\n"};
  auto g = modules::gitea::New(o);
  auto r = g->Install(ctx, {{"dataDir", data()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "create account " + o.service_user +
                                  ": useradd exit status 1: useradd: cannot lock /etc/passwd; try again later.");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0], (std::vector<std::string>{"useradd", "--system", "--user-group", "--home-dir", data(),
                                                "--no-create-home", "--shell", "/usr/sbin/nologin", "--comment",
                                                "Gitea (telvarinox-agent)", o.service_user}));
  EXPECT_EQ(g->Status().Message, "not installed");
  EXPECT_TRUE(server.received().empty()) << "downloaded before the account was there";

  // useradd that claims success without making the account.
  tool_reply = core::ProcessResult{0, 0, "", ""};
  auto again = g->Install(ctx, {{"dataDir", data()}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "create account " + o.service_user + ": not found after useradd");
}

// A data folder that exists (here a shared, sticky one) keeps its mode and owner, also when the
// download then fails.
TEST_F(GiteaTest, AnExistingDataFolderKeepsItsMode) {
  testsupport::TestServer empty;
  auto o = options("");
  o.base_url = empty.url("");
  auto g = modules::gitea::New(o);
  fs::create_directories(data());
  ASSERT_EQ(::chmod(data().c_str(), 01777), 0);
  auto r = g->Install(ctx, {{"dataDir", data()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download gitea: download returned 404");
  EXPECT_EQ(*core::file_mode(data()), 01777u);
  EXPECT_EQ(owner(data()), ::geteuid());
  EXPECT_EQ(owner(data() + "/data"), gitea_uid());
}

// The heartbeat asks every module's Status: it answers while a download hangs, and Stop ends
// the download.
TEST_F(GiteaTest, StatusAnswersDuringADownloadThatHangs) {
  server.on(kBinPath, testsupport::Reply{200, {}, testsupport::gitea_standin_script(), std::chrono::minutes(2)});
  make(core::sha256_hex(testsupport::gitea_standin_script()));
  auto install = std::async(std::launch::async, [&] { return gitea->Install(ctx, {{"dataDir", data()}}); });
  ASSERT_TRUE(testsupport::eventually([&] { return !server.received().empty(); }));
  auto status = std::async(std::launch::async, [&] { return gitea->Status(); });
  ASSERT_EQ(status.wait_for(20s), std::future_status::ready) << "Status waits for the download";
  EXPECT_EQ(status.get().Message, "not installed");
  auto cmd = std::async(std::launch::async, [&] { return exec("gitea.status"); });
  ASSERT_EQ(cmd.wait_for(20s), std::future_status::ready);

  auto stop = std::async(std::launch::async, [&] { return gitea->Stop(ctx); });
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(install.wait_for(30s), std::future_status::ready) << "Stop leaves the download running";
  auto r = install.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("download gitea: download: ")) << r.error().text();
  EXPECT_FALSE(fs::exists(data() + "/gitea.download"));
}

}  // namespace

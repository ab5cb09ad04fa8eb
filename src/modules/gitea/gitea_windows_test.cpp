// The Gitea module on Windows, under Wine, with a gitea.exe of the tests' own
// (tests/windows/gitea_standin.cpp) served from a loopback mirror with its published digest.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/digest.h"
#include "core/file.h"
#include "core/http.h"
#include "core/strings.h"
#include "core/tree.h"
#include "core/windows/win32.h"
#include "module/registry.h"
#include "modules/gitea/gitea.h"
#include "support/eventually.h"
#include "support/log_capture.h"

using namespace tlx;
using namespace std::chrono_literals;

namespace {

const std::string kName = "gitea-1.22.6-windows-4.0-amd64.exe";
const std::string kBinPath = "/gitea/1.22.6/" + kName;

// A loopback HTTP server answering fixed bodies by path (404 otherwise), one request per connection.
class Mirror {
 public:
  Mirror() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(s_, 16);
    t_ = std::thread([this] { loop(); });
  }
  ~Mirror() {
    stop_ = true;
    ::closesocket(s_);
    t_.join();
  }
  void on(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      SOCKET c = ::accept(s_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string target = in.substr(in.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      std::string out;
      {
        std::lock_guard lk(mu_);
        auto it = files_.find(target);
        std::string body = it == files_.end() ? "not found" : it->second;
        out = std::string("HTTP/1.1 ") + (it == files_.end() ? "404 Not Found" : "200 OK") +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      }
      for (size_t at = 0; at < out.size();) {
        int n = ::send(c, out.data() + at, static_cast<int>(std::min<size_t>(out.size() - at, 1 << 20)), 0);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    }
  }

  SOCKET s_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

int free_port() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

class GiteaWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = core::read_file(core::join_path(core::dir_name(core::executable_path()), "gitea_standin.exe"));
    ASSERT_TRUE(exe) << exe.error().text();
    standin = *exe;
    base = core::join_path(core::win32::narrow(std::filesystem::temp_directory_path().wstring()),
                           "tlx gitea \xC3\xA4 " + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
    (void)core::remove_tree(base);
    mirror.on(kBinPath, standin);
    mirror.on(kBinPath + ".sha256", core::sha256_hex(standin) + "  " + kName + "\n");
  }
  void TearDown() override {
    if (gitea) (void)gitea->Stop(ctx);
    (void)core::remove_tree(base);
  }
  void make(modules::gitea::Options o = {}) {
    o.base_url = mirror.url();
    gitea = modules::gitea::New(o);
    reg.Register(gitea);
  }
  std::string data() const { return core::join_path(base, "gitea"); }
  bool answers(int port, const std::string& auth = "") {
    core::HttpClient c({.timeout = 2s, .use_env_proxy = false});
    core::HttpRequest req{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + (auth.empty() ? "/" : "/api/v1/user"),
                          .headers = {}, .body = {}};
    if (!auth.empty()) req.headers = {{"Authorization", "Basic " + core::base64_encode(auth)}};
    auto r = c.request(ctx, req);
    return r && r->status == 200;
  }
  core::Result<core::ojson> exec(const std::string& name, const core::json& params = core::json::object()) {
    return reg.ExecuteCommand(ctx, core::dump(core::json{{"module", "gitea"}, {"command", {{"name", name}, {"params", params}}}}));
  }

  static inline int counter = 0;
  std::string standin, base;
  Mirror mirror;
  std::shared_ptr<modules::gitea::GiteaModule> gitea;
  module::Registry reg;
  core::Context ctx;
  testsupport::LogCapture logs;
};

TEST_F(GiteaWindows, TheWindowsReleaseOfThePinnedVersion) {
  auto r = modules::gitea::giteaRelease("windows", "amd64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, kName);
  EXPECT_FALSE(modules::gitea::giteaRelease("windows", "arm64"));
}

// Installed from the mirror, started, an administrator made, stopped as Gitea wants to be
// stopped (Ctrl+C: it closes its database), installed again over the old executable, removed.
TEST_F(GiteaWindows, InstallsStartsCreatesAnAdministratorStopsGracefullyAndIsRemoved) {
  make();
  int port = free_port();
  auto installed = reg.InstallModule(
      ctx, core::dump(core::json{{"module", "gitea"}, {"config", {{"dataDir", data()}, {"port", port}}}}));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ((*installed)["message"], "running on port " + std::to_string(port));
  EXPECT_EQ(gitea->config().BinaryPath, core::join_path(data(), "gitea.exe"));
  EXPECT_EQ(core::read_file(core::join_path(data(), "gitea.exe")).value_or(""), standin);
  EXPECT_FALSE(core::file_exists(core::join_path(data(), "gitea.exe.download")));
  for (const char* d : {"custom", "data", "log"}) EXPECT_TRUE(core::file_exists(core::join_path(data(), d))) << d;
  auto ini = core::read_file(gitea->appIniPath());
  ASSERT_TRUE(ini) << ini.error().text();
  EXPECT_NE(ini->find("\n[database]\nDB_TYPE = sqlite3\nPATH = " + data() + "/data/gitea.db\n"), std::string::npos) << *ini;
  ASSERT_TRUE(testsupport::eventually([&] { return answers(port); }, 20s));

  const std::string pass = "adm1n-Pa$$ w0rd";
  auto admin = exec("gitea.create-admin", {{"password", pass}});
  ASSERT_TRUE(admin) << admin.error().text();
  EXPECT_EQ((*admin)["username"], "admin");
  EXPECT_TRUE(answers(port, "admin:" + pass));

  ASSERT_TRUE(gitea->Stop(ctx));
  EXPECT_EQ(gitea->Status().Message, "stopped");
  EXPECT_EQ(core::read_file(core::join_path(data(), "stopped")).value_or("<none>"), "graceful\n");
  EXPECT_FALSE(answers(port));

  // A second installation replaces the executable that is there.
  ASSERT_TRUE(gitea->Install(ctx, {}));
  EXPECT_EQ(gitea->Status().Message, "installed");

  // A Gitea that ends by itself.
  ASSERT_TRUE(core::write_file(core::join_path(data(), "die"), "", 0644));
  ASSERT_TRUE(gitea->Start(ctx));
  ASSERT_TRUE(testsupport::eventually([&] { return gitea->Status().State == "error"; }, 20s));
  EXPECT_EQ(gitea->Status().Message, "exited: exit status 7");

  ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"gitea","keepData":true})"));
  EXPECT_FALSE(core::file_exists(core::join_path(data(), "gitea.exe")));
  EXPECT_TRUE(core::file_exists(gitea->appIniPath()));
  ASSERT_TRUE(gitea->Install(ctx, {}));
  ASSERT_TRUE(reg.RemoveModule(ctx, R"({"module":"gitea"})"));
  EXPECT_FALSE(core::file_exists(data()));
}

// The file is checked against the digest published beside it: a wrong one, or none, leaves
// nothing behind.
TEST_F(GiteaWindows, ADownloadThatDoesNotMatchItsDigestLeavesNothing) {
  struct Case {
    std::string digest_file;  // empty: none published
    std::string error_start;
  };
  for (const auto& c : std::vector<Case>{
           {std::string(64, 'a') + "  " + kName + "\n", "download gitea: sha256 mismatch for " + kName + ": got "},
           {"", "download gitea: checksum of " + kName + ": download returned 404"},
           {"<html>moved</html>", "download gitea: checksum of " + kName + ": not a SHA-256 digest"}}) {
    SCOPED_TRACE(c.error_start);
    Mirror m;
    m.on(kBinPath, standin);
    if (!c.digest_file.empty()) m.on(kBinPath + ".sha256", c.digest_file);
    modules::gitea::Options o;
    o.base_url = m.url();
    auto g = modules::gitea::New(o);
    auto r = g->Install(ctx, {{"dataDir", data()}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
    EXPECT_FALSE(core::file_exists(core::join_path(data(), "gitea.exe")));
    EXPECT_FALSE(core::file_exists(core::join_path(data(), "gitea.exe.download")));
    EXPECT_EQ(g->Status().Message, "not installed");
  }
  make();
  EXPECT_EQ(gitea->Start(ctx).error().text(), "gitea binary not found \xE2\x80\x94 install first");
}

}  // namespace

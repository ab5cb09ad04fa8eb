// The backends against real peers: restic reaches an sshd, a REST server, rclone and a
// listener in the place of an S3 server, so that a repository string restic reads otherwise
// than meant shows as a repository in the wrong place or a wrong protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/file.h"
#include "core/quote.h"
#include "modules/backup/backup.h"
#include "modules/backup/backup_test_util.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/rest_peer.h"
#include "support/restic_peer.h"
#include "support/sshd_peer.h"

using namespace tlx;
using namespace tlx::modules::backup;
using namespace tlx::modules::backup::testing;
using namespace std::chrono_literals;
using testsupport::ResticSandbox;
using testsupport::ScopedEnv;

namespace {

namespace fs = std::filesystem;

const char* const kBoxMessage = "Repo neu initialisiert";
const char* const kEmptyRepo = "Verbindung OK \xE2\x80\x94 0 Snapshots im Repo";

}  // namespace

// The port reaches restic, and the path lands where it was meant: absolute as given, relative
// (as on a storage box) below the login folder.
TEST(Backends, SftpAndStorageBoxAgainstRealSshd) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  if (!testsupport::SshdPeer::available()) GTEST_SKIP() << testsupport::SshdPeer::kSkip;
  testsupport::SshdPeer sshd;
  ASSERT_TRUE(sshd.running()) << sshd.log();
  ResticSandbox sb;
  ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
  Options o = offline(sb);
  o.run = [&](const core::Context& ctx, const core::ProcessSpec& spec) {
    return core::run_process(ctx, sshd.client(spec));
  };
  auto m = New(o);
  std::string src = sb.make_tree("src", {{"a.txt", "alpha"}});
  struct Case {
    std::string type, path, lands;
  } cases[] = {
      {"sftp", sb.path("sftp repo"), sb.path("sftp repo")},
      {"hetzner-sb", "boxes/b1", sshd.login_dir() + "/boxes/b1"},
  };
  for (const auto& c : cases) {
    std::string repo = repo_json(
        c.type, {{"host", "127.0.0.1"}, {"user", testsupport::SshdPeer::user()}, {"path", c.path}, {"port", sshd.port()}},
        "pw", 3);
    auto tested = exec(*m, "backup.test-repo", repo);
    EXPECT_EQ(tested["message"], kBoxMessage) << c.type << " " << core::dump(tested) << "\n" << sshd.log();
    EXPECT_TRUE(fs::exists(c.lands + "/config")) << c.type << ": no repository at " << c.lands;
    auto run = exec(*m, "backup.run-schedule", R"({"runLogId":1,"paths":[")" + src + R"("],"repo":)" + repo + "}");
    EXPECT_EQ(run["success"], true) << c.type << " " << core::dump(run);
    EXPECT_EQ(run["snapshots"]["snapshots"].size(), 1u) << c.type;
  }
  // The short form put the port into the path: nothing may land in a folder named after it.
  for (const auto& e : fs::directory_iterator(sshd.login_dir()))
    EXPECT_EQ(e.path().filename().string().find(':'), std::string::npos) << e.path();
  EXPECT_NE(sshd.log().find("Accepted publickey"), std::string::npos) << sshd.log();
}

// An http:// endpoint is spoken to in plain HTTP: what arrives first is a request line, not a
// TLS ClientHello (0x16 0x03).
TEST(Backends, S3HttpEndpointIsPlainHttp) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  ResticSandbox sb;
  ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
  testsupport::LoopbackListener s3;
  ASSERT_GT(s3.port(), 0);
  auto first_bytes = std::async(std::launch::async, [&]() -> std::string {
    pollfd p{s3.fd(), POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "<no connection>";
    int c = ::accept4(s3.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    pollfd q{c, POLLIN, 0};
    char buf[8] = {};
    ssize_t n = ::poll(&q, 1, 60000) == 1 ? ::recv(c, buf, sizeof buf, MSG_WAITALL) : -1;
    ::close(c);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<nothing sent>";
  });
  auto ctx = core::with_cancel(core::Context::background());
  auto m = New(offline(sb));
  // Static keys and a region: restic then asks nothing but this endpoint.
  std::string repo = repo_json("s3",
                               {{"endpoint", "http://" + s3.host_port()},
                                {"bucket", "tlx-bucket"},
                                {"accessKey", "AKIATEST"},
                                {"secretKey", "secret-test-key"},
                                {"region", "eu-central-1"}},
                               "pw", 4);
  auto tested = std::async(std::launch::async, [&] { return m->HandleCommand(ctx, {"backup.test-repo", repo}); });
  ASSERT_EQ(first_bytes.wait_for(90s), std::future_status::ready);
  std::string got = first_bytes.get();
  ctx.cancel();
  EXPECT_FALSE(got.starts_with("\x16\x03")) << "a TLS ClientHello";
  EXPECT_TRUE(got.starts_with("GET ") || got.starts_with("HEAD ") || got.starts_with("PUT ") || got.starts_with("POST "))
      << core::quote(got);
  ASSERT_EQ(tested.wait_for(30s), std::future_status::ready);
}

// An rclone remote (one given through rclone's environment) holds the repository at its path.
TEST(Backends, RcloneRemote) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  if (testsupport::RestPeer::binary().empty()) GTEST_SKIP() << testsupport::RestPeer::kSkip;
  ResticSandbox sb;
  ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()},
                {"RCLONE_CONFIG", sb.path("rclone.conf")},
                {"RCLONE_CONFIG_TLXLOCAL_TYPE", "local"}};
  auto m = New(offline(sb));
  std::string repo = repo_json("rclone", {{"remote", "tlxlocal"}, {"path", sb.path("rc/repo")}}, "pw", 5);
  EXPECT_EQ(exec(*m, "backup.test-repo", repo)["message"], kBoxMessage);
  EXPECT_TRUE(fs::exists(sb.path("rc/repo/config")));
  EXPECT_EQ(exec(*m, "backup.test-repo", repo)["message"], kEmptyRepo);
}

// A folder that is a repository already is used as it is; any other gets the container
// subfolder. smb is refused outside Windows: restic would take the UNC text for a folder name.
TEST(Backends, LocalFoldersAndSmb) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  ResticSandbox sb;
  ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
  std::string existing = sb.path("existing");
  ASSERT_TRUE(sb.init(existing, "pw"));
  std::string plain = sb.make_tree("plain", {{"own.doc", "x"}});
  auto m = New(offline(sb));
  EXPECT_EQ(exec(*m, "backup.test-repo", repo_json(existing, "pw", 1))["message"], kEmptyRepo);
  EXPECT_FALSE(fs::exists(existing + "/telvarinox-backup"));
  EXPECT_EQ(exec(*m, "backup.test-repo", repo_json(plain, "pw", 2))["message"], kBoxMessage);
  EXPECT_TRUE(fs::exists(plain + "/telvarinox-backup/config"));

#ifndef _WIN32
  std::string smb = repo_json("smb", {{"server", "fs1"}, {"share", "backup"}, {"path", "/clients/a/"}}, "pw", 6);
  EXPECT_TRUE(exec_error(*m, "backup.test-repo", smb).starts_with("smb backend: nur unter Windows verfuegbar"));
  auto run = exec(*m, "backup.run-schedule", R"({"runLogId":2,"paths":[")" + plain + R"("],"repo":)" + smb + "}");
  EXPECT_EQ(run["success"], false);
  for (const auto& e : fs::directory_iterator(fs::current_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("\\\\")) << e.path();
#endif
}

// A REST repository whose URL carries a user and password really works, and neither that
// password nor a repository password reaches a log record or a result.
TEST(Backends, RestWithUserInfoKeepsItsSecrets) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  if (testsupport::RestPeer::binary().empty()) GTEST_SKIP() << testsupport::RestPeer::kSkip;
  const std::string http_pass = "RepoHttpPass99", own_pass = "Own-Repo-Secret-7", multi_pass = "Multi-Secret-9";
  testsupport::RestPeer rest("backupuser", http_pass);
  ASSERT_TRUE(rest.running());
  ResticSandbox sb;
  ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
  testsupport::LogCapture logs;
  std::string src = sb.make_tree("src", {{"a.txt", "alpha"}, {"d/b.txt", "beta"}});
  auto m = New(offline(sb));
  auto ctx = core::Context::background();
  core::json own{{"repoPath", rest.url("own")}, {"password", own_pass}, {"paths", {src}}};
  ASSERT_TRUE(m->Install(ctx, own));
  ASSERT_TRUE(m->Configure(ctx, own));
  EXPECT_EQ(logs.attr("backup: configured", "repoPath"),
            "rest:http://backupuser:***@127.0.0.1:" + std::to_string(rest.port()) + "/own/");
  EXPECT_TRUE(fs::exists(rest.repo_dir("own") + "/config")) << "init over REST";

  std::vector<core::ojson> results;
  auto keep = [&](core::ojson r) {
    results.push_back(r);
    return r;
  };
  EXPECT_EQ(keep(exec(*m, "backup.run"))["status"], "completed");
  EXPECT_EQ(keep(exec(*m, "backup.snapshots")).size(), 1u);
  EXPECT_EQ(keep(exec(*m, "backup.check"))["status"], "ok");
  std::string back = sb.path("back");
  keep(exec(*m, "backup.restore", core::dump(core::json{{"target", back}})));
  EXPECT_EQ(core::read_file(back + src + "/d/b.txt").value_or(""), "beta");
  results.push_back(exec_error(*m, "backup.restore"));  // no folder beside a URL to restore into
  EXPECT_TRUE(results.back().get<std::string>().starts_with("restore failed: target required")) << results.back();

  std::string a = sb.make_tree("nas-a", {}), b = sb.make_tree("nas-b", {});
  keep(exec(*m, "backup.test-repo", repo_json(a, multi_pass, 1)));
  auto run = keep(exec(*m, "backup.run-schedule", R"({"runLogId":3,"paths":[")" + src + R"("],"retainDaily":2,"repo":)" +
                                                       repo_json(a, multi_pass, 1) + "}"));
  ASSERT_EQ(run["success"], true) << core::dump(run);
  auto copied = keep(exec(*m, "backup.copy-snapshot",
                          core::dump(core::json{{"runLogId", 4},
                                                {"snapshotId", run["snapshotId"]},
                                                {"sourceRepo", core::json::parse(repo_json(a, multi_pass, 1))},
                                                {"targetRepo", core::json::parse(repo_json(b, multi_pass + "b", 2))}})));
  EXPECT_EQ(copied["success"], true) << core::dump(copied);

  // Wrong credentials: restic's own words come back, the secrets do not.
  std::string wrong_url = rest.url("own");
  wrong_url.replace(wrong_url.find(http_pass), http_pass.size(), "Wrong-Http-1");
  core::json wrong{{"repoPath", wrong_url}};
  ASSERT_TRUE(m->Configure(ctx, wrong));
  results.push_back(exec_error(*m, "backup.check"));
  keep(exec(*m, "backup.test-repo", repo_json(a, "Wrong-Multi-2", 1)));

  ASSERT_FALSE(logs->records().empty());
  for (const std::string& secret : {http_pass, own_pass, multi_pass, std::string("Wrong-Http-1"), std::string("Wrong-Multi-2")}) {
    for (const auto& rec : logs->records())
      EXPECT_EQ(logger::format_line(rec).find(secret), std::string::npos) << logger::format_line(rec);
    for (const auto& r : results) EXPECT_EQ(core::dump(r).find(secret), std::string::npos) << core::dump(r);
  }
}

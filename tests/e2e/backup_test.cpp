// The backup module through the real binary: commands from the development platform, the real
// restic underneath.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/file.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/http_test_server.h"
#include "support/platform_inbox.h"
#include "support/rest_peer.h"
#include "support/restic_peer.h"

using namespace tlx;
using namespace std::chrono_literals;
using devplatform::PlatformServer;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::Inbox;
using testsupport::ResticSandbox;
using testsupport::slurp;

namespace {

namespace fs = std::filesystem;

// The quote and the newline make the password look different as plain text and inside JSON, where
// it reads pass\"\nword. They also force each payload that carries it to be escaped properly:
// pasted in raw, the quote would end the JSON string early.
const std::string kPassword = "e2e \"pass\"\nword";

// SetUp brings up the platform and links the agent's directory to it, but starts no agent. Each
// test calls start() itself, so that it can set the environment first, and then drives the agent
// through send() and exec().
class BackupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and the test body does not run, so a test may rely on server and
    // inbox being set.
    if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
    server = std::make_unique<PlatformServer>(devplatform::PlatformServerOptions{0, "agent-bk", "sk-bk-key", true});
    ASSERT_TRUE(server->Start());
    // Attached before an agent runs, so that not even the agent's first message is missed.
    inbox = std::make_unique<Inbox>(*server);
    ASSERT_TRUE(testsupport::link_to_platform(dir, server->url(), "agent-bk", "sk-bk-key"));
  }

  // emplace keeps a key that is already there, so a value passed in by the test wins over these
  // defaults. The defaults keep restic's cache and the agent's data directory inside the sandbox.
  void start(std::map<std::string, std::string> env = {}) {
    env.emplace("RESTIC_CACHE_DIR", sb.cache_dir());
    env.emplace("XDG_DATA_HOME", sb.path("xdg"));
    agent = std::make_unique<AgentProcess>(dir, std::vector<std::string>{}, env);
    ASSERT_TRUE(server->WaitForAgents(1, 20s)) << slurp(agent->stderr_path());
  }

  // Builds the frame by plain concatenation: payload must already be valid JSON text and command
  // must need no escaping. The returned id, "c1" for the first call, is what the matching result
  // is looked up by.
  std::string send(const std::string& command, const std::string& payload) {
    std::string id = "c" + std::to_string(++seq);
    std::string frame = R"({"type":"command","commandId":")" + id + R"(","command":")" + command + R"(","payload":)" +
                        payload + "}";
    // Exactly one connected agent must get the frame; 0 would mean that the link is down.
    EXPECT_EQ(server->SendToAgent(frame), 1u);
    return id;
  }
  // The result's data of an execute command for the backup module.
  core::ojson exec(const std::string& name, const std::string& params = "null", std::chrono::milliseconds d = 120s) {
    // params is pasted in as JSON text, so the default "null" becomes a JSON null and not a
    // string. A missing result is recorded as a failure and returned as an empty value, which the
    // caller's own checks then reject.
    auto id = send("execute", R"({"module":"backup","command":{"name":")" + name + R"(","params":)" + params + "}}");
    auto r = inbox->result(id, d);
    EXPECT_TRUE(r) << name << " got no result";
    return r ? (*r)["data"] : core::ojson();
  }
  // Drains the inbox: each take removes one matching message, until none is left. A second call
  // for the same run therefore returns only what came in since.
  std::vector<core::ojson> progress(int64_t runLogId) {
    std::vector<core::ojson> out;
    // The zero wait means that only messages already received count, so call this after exec() has
    // returned. A progress message without a runLogId counts as run 0 and matches none of the runs
    // here.
    while (auto m = inbox->take(
               [&](const core::ojson& m) {
                 return m.value("type", "") == "progress" && m["data"].value("runLogId", int64_t{0}) == runLogId;
               },
               0ms))
      out.push_back((*m)["data"]);
    return out;
  }
  // Returns text, ready to be a command's params or to be spliced into a larger object. core::dump
  // escapes the quote and the newline in the password.
  std::string repo(const std::string& folder, int id) {
    return core::dump(core::json{{"repoId", id},
                                 {"backendType", "local"},
                                 {"backendConfig", {{"path", folder}}},
                                 {"password", kPassword}});
  }
  // Nothing that reached the platform or the agent's output (its log file among it) holds the
  // password, nor any of the other secrets.
  void expect_no_password(const std::vector<std::string>& others = {}) {
    // Messages are searched for both spellings, the escaped and the plain one. In files the part
    // up to the quote is enough, which also finds a plain quote followed by a newline written in
    // some other way.
    std::vector<std::string> on_wire{"pass\\\"\\nword", "pass\"\nword"}, in_files{"pass\""};
    on_wire.insert(on_wire.end(), others.begin(), others.end());
    in_files.insert(in_files.end(), others.begin(), others.end());
    for (const auto& text : inbox->raw())
      for (const auto& secret : on_wire) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    for (const auto& f : fs::directory_iterator(dir.path())) {
      // The executable lies in the same directory but is no output of the agent.
      if (f.path().filename() == "telvarinox-agent") continue;
      for (const auto& secret : in_files) EXPECT_EQ(slurp(f.path().string()).find(secret), std::string::npos) << f.path();
    }
  }

  // Members are destroyed in reverse order: the agent first, then the inbox, which was built on
  // the server, then the server, and the directories last.
  ResticSandbox sb;
  AgentDir dir{"backup"};
  std::unique_ptr<PlatformServer> server;
  std::unique_ptr<Inbox> inbox;
  std::unique_ptr<AgentProcess> agent;
  int seq = 0;
};

// Processes whose command line names this text.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only the all-digit entries of /proc are processes, and std::stoi below needs such a name.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by NUL bytes, so the text is found only if it lies
    // within a single argument, as a path does.
    std::string cmd = slurp(e.path().string() + "/cmdline");
    std::string state = slurp(e.path().string() + "/stat");
    // The state letter follows the command name, as in "123 (restic) Z 1". The name may itself
    // hold a parenthesis, so the last one counts, and the letter stands two characters after it. A
    // zombie has already ended and is left out.
    auto close = state.rfind(')');
    if (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z') continue;
    if (cmd.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

// The first half works on the one repository set at install, the second on repositories described
// in full by every command. The steps build on each other: the snapshot of each half is what its
// later restore reads back.
TEST_F(BackupE2E, OwnRepositoryAndPlatformRepositories) {
  start();
  std::string src = sb.make_tree("src", {{"a.txt", "alpha"}, {"d/b.bin", std::string(200000, 'b')}});
  std::string own = sb.path("own-repo");
  auto installed = send("install_module", core::dump(core::json{
                                              {"module", "backup"},
                                              {"config", {{"repoPath", own}, {"password", kPassword}, {"paths", {src}}}}}));
  auto inst = inbox->result(installed, 60s);
  ASSERT_TRUE(inst);
  EXPECT_EQ((*inst)["data"]["result"]["message"], "ready (no schedule)") << core::dump(*inst);

  auto job = exec("backup.run", R"({"runLogId":9})");
  ASSERT_EQ(job["success"], true) << core::dump(job);
  EXPECT_EQ(job["result"]["status"], "completed");
  // restic names the new snapshot in the summary of a finished backup, so this shows that its
  // output was passed on.
  EXPECT_NE(job["result"]["output"].get<std::string>().find("\"snapshot_id\""), std::string::npos);
  auto prog = progress(9);
  ASSERT_FALSE(prog.empty());
  EXPECT_TRUE(prog.back().contains("pct")) << core::dump(prog.back());

  EXPECT_EQ(exec("backup.snapshots")["result"].size(), 1u);
  std::string back = sb.path("back");
  auto restored = exec("backup.restore", core::dump(core::json{{"target", back}}));
  EXPECT_EQ(restored["result"]["status"], "restored") << core::dump(restored);
  // restic recreates the full source path below the target, so /x/src restored to /y/back ends up
  // in /y/back/x/src.
  EXPECT_EQ(slurp(back + src + "/d/b.bin"), std::string(200000, 'b'));
  EXPECT_EQ(slurp(back + src + "/a.txt"), "alpha");
  EXPECT_EQ(exec("backup.check")["result"]["status"], "ok");
  EXPECT_EQ(exec("backup.prune")["result"]["status"], "pruned");
  auto self = exec("backup.self-test");
  EXPECT_EQ(self["result"]["passed"], true) << core::dump(self);
  auto browse = exec("backup.fs-browse", core::dump(core::json{{"path", src}}));
  // The directory d is expected ahead of a.txt although it sorts after it by name: directories
  // come first.
  EXPECT_EQ(browse["result"]["entries"][0]["name"], "d") << core::dump(browse);
  EXPECT_EQ(browse["result"]["os"], "linux");

  // Repositories the platform describes in each command.
  std::string nas = sb.make_tree("nas", {});
  // The folder is still empty, so testing it must also create the repository, which the German
  // message reports. The commands below rely on that.
  auto tested = exec("backup.test-repo", repo(nas, 1));
  EXPECT_EQ(tested["result"]["message"], "Repo neu initialisiert") << core::dump(tested);
  // Its own runLogId keeps this run's progress apart from that of run 9.
  auto run = exec("backup.run-schedule",
                  R"({"runLogId":10,"scheduleId":4,"paths":[")" + src + R"("],"tags":"e2e","retainDaily":3,"repo":)" + repo(nas, 1) + "}");
  ASSERT_EQ(run["result"]["success"], true) << core::dump(run);
  EXPECT_FALSE(progress(10).empty());
  std::string snap = run["result"]["snapshotId"];
  auto listed = exec("backup.list-snapshots-for-repo", repo(nas, 1));
  ASSERT_EQ(listed["result"]["snapshots"].size(), 1u);
  EXPECT_EQ(listed["result"]["snapshots"][0]["tags"], "e2e");

  std::string back2 = sb.path("back2");
  auto rs = exec("backup.restore-snapshot", R"({"runLogId":11,"snapshotId":")" + snap + R"(","target":")" + back2 +
                                                R"(","repo":)" + repo(nas, 1) + "}");
  EXPECT_EQ(rs["result"]["success"], true) << core::dump(rs);
  EXPECT_EQ(slurp(back2 + src + "/d/b.bin"), std::string(200000, 'b'));

  std::string offsite = sb.make_tree("offsite", {});
  // Nothing has initialised the offsite folder before, so the copy has to create the target
  // repository itself.
  auto copied = exec("backup.copy-snapshot", R"({"runLogId":12,"snapshotId":")" + snap + R"(","sourceRepo":)" +
                                                 repo(nas, 1) + R"(,"targetRepo":)" + repo(offsite, 2) + "}");
  EXPECT_EQ(copied["result"]["success"], true) << core::dump(copied);
  EXPECT_EQ(exec("backup.list-snapshots-for-repo", repo(offsite, 2))["result"]["snapshots"].size(), 1u);

  auto unknown = exec("backup.foo");
  // Compared as text, so the key order counts too, and so does the absence of a result key.
  EXPECT_EQ(core::dump(unknown), R"({"success":false,"error":"unknown command: backup.foo"})");
  expect_no_password();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(30s), std::optional<int>(0));
  // Checked again because stopping may add further lines to the log.
  expect_no_password();
}

// The own repository on a REST server whose URL carries a user and password: it works, and the
// password shows nowhere, neither in what the platform got nor in the log file.
TEST_F(BackupE2E, RestRepositoryWithUserInfo) {
  if (testsupport::RestPeer::binary().empty()) GTEST_SKIP() << testsupport::RestPeer::kSkip;
  const std::string http_pass = "RepoHttpPass99";
  testsupport::RestPeer rest("backupuser", http_pass);
  ASSERT_TRUE(rest.running());
  start();
  std::string src = sb.make_tree("src", {{"a.txt", "alpha"}});
  core::json config{{"repoPath", rest.url()}, {"password", kPassword}, {"paths", {src}}};
  auto installed = send("install_module", core::dump(core::json{{"module", "backup"}, {"config", config}}));
  ASSERT_TRUE(inbox->result(installed, 60s));
  // No command has asked for a repository yet: the install alone must have created it, and
  // restic's config file proves it.
  EXPECT_TRUE(fs::exists(rest.repo_dir("config")));
  // The same configuration once more, this time on a repository that already exists and must be
  // accepted as it is.
  auto configured = send("configure", core::dump(core::json{{"module", "backup"}, {"config", config}}));
  ASSERT_TRUE(inbox->result(configured, 60s));
  auto job = exec("backup.run", R"({"runLogId":21})");
  EXPECT_EQ(job["result"]["status"], "completed") << core::dump(job);
  EXPECT_EQ(exec("backup.snapshots")["result"].size(), 1u);
  EXPECT_EQ(exec("backup.check")["result"]["status"], "ok");
  // The missing target makes the command fail, which puts an error answer among the texts searched
  // for the passwords.
  auto no_target = exec("backup.restore");
  EXPECT_EQ(no_target["success"], false) << core::dump(no_target);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(30s), std::optional<int>(0));
  // Shows that the log did record the configuration, so finding no password in it means something.
  EXPECT_NE(slurp(dir.file("telvarinox-agent.log")).find("backup: configured"), std::string::npos);
  expect_no_password({http_pass});
}

TEST_F(BackupE2E, ScheduledRunFires) {
  start();
  std::string src = sb.make_tree("src", {{"a.txt", "alpha"}});
  auto installed = send("install_module", core::dump(core::json{{"module", "backup"},
                                                                {"config", {{"repoPath", sb.path("repo")},
                                                                            {"password", kPassword},
                                                                            {"paths", {src}}}}}));
  ASSERT_TRUE(inbox->result(installed, 60s));
  auto applied = exec("backup.set-schedule", R"({"schedule":"1m"})");
  EXPECT_EQ(core::dump(applied["result"]), R"({"status":"applied","schedule":"1m"})");
  core::ojson info;
  // 60 rounds with 2 seconds between them give at least two minutes, twice the interval of the
  // schedule. Until the first run, lastRun holds the zero time.
  for (int i = 0; i < 60; ++i) {
    info = exec("backup.schedule-info")["result"];
    if (info["lastRun"] != core::kZeroTimeText) break;
    std::this_thread::sleep_for(2s);
  }
  ASSERT_NE(info["lastRun"], core::kZeroTimeText) << "no scheduled run within two minutes";
  auto last = core::parse_rfc3339(info["lastRun"].get<std::string>());
  auto next = core::parse_rfc3339(info["nextRun"].get<std::string>());
  ASSERT_TRUE(last && next);
  // The next run is counted from the last one exactly: a lastRun of 10:00:05 gives a nextRun of
  // 10:01:05.
  EXPECT_EQ(*next - *last, std::chrono::minutes(1));
  auto jobs = exec("backup.jobs")["result"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.begin().value()["status"], "completed");
}

// The agent is stopped while restic backs up a large (sparse) file: restic goes with it.
TEST_F(BackupE2E, StoppingTheAgentEndsRestic) {
  start();
  std::string src = sb.make_tree("bigsrc", {});
  {
    std::ofstream(src + "/sparse.img").close();
    // 64 GiB that take up almost no disk space where sparse files are supported, yet restic has to
    // read all of it, so the backup is still running when the signal comes. The ull matters: 64 <<
    // 30 does not fit a 32-bit int.
    fs::resize_file(src + "/sparse.img", 64ull << 30);
  }
  auto installed = send("install_module", core::dump(core::json{{"module", "backup"},
                                                                {"config", {{"repoPath", sb.path("repo")},
                                                                            {"password", kPassword},
                                                                            {"paths", {src}}}}}));
  ASSERT_TRUE(inbox->result(installed, 60s));
  // send() and not exec(), which would wait for the result of a backup that is meant to be
  // interrupted.
  send("execute", R"({"module":"backup","command":{"name":"backup.run","params":{"runLogId":3}}})");
  ASSERT_TRUE(inbox->take([](const core::ojson& m) { return m.value("type", "") == "progress"; }, 60s))
      << "restic did not start";
  // Proves that restic can be found by the source path; without this the empty list at the end
  // would prove nothing.
  ASSERT_FALSE(processes_naming(src).empty());
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(30s), std::optional<int>(0));
  // No grace period: restic must be gone by the time the agent itself has exited.
  EXPECT_TRUE(processes_naming(src).empty()) << "a restic child outlived the agent";
}

// No restic on the machine: the first command that needs it fetches it from the mirror. This
// mirror's archive does not have the pinned digest, so nothing may be installed.
TEST_F(BackupE2E, TamperedDownloadIsRefused) {
  testsupport::TestServer mirror;
  mirror.on("/restic/restic/releases/download/v0.18.1/restic_0.18.1_linux_amd64.bz2",
            testsupport::Reply{200, {}, "BZh91AY&SY tampered"});
  // PATH names a directory that holds no restic, which forces the download, and the download
  // address leads to the mirror above.
  start({{"PATH", sb.path("no-restic-here")}, {"AGENT_RESTIC_DOWNLOAD_URL", mirror.url("")}});
  auto r = exec("backup.test-repo", repo(sb.make_tree("nas", {}), 1));
  EXPECT_EQ(r["success"], false);
  // The refusal must come from the digest check, not from a failed connection or from unpacking.
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("restic auto-install fehlgeschlagen: download: SHA-256 "))
      << core::dump(r);
  // One request only: a wrong digest does not lead to another try.
  EXPECT_EQ(mirror.received().size(), 1u);
  std::string bin = sb.path("xdg") + "/telvarinox-agent/bin";
  // is_empty throws for a missing path, so the directory has to be there first. Empty also means
  // that no partial download stayed behind.
  ASSERT_TRUE(fs::exists(bin));
  EXPECT_TRUE(fs::is_empty(bin));
}

// Self-update through the real binary: a signed release folder on the development platform, the
// "update" command, the swap, the restart in console mode and the refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "core/file.h"
#include "core/json.h"
#include "core/process.h"
#include "core/strings.h"
#include "devplatform/download_area.h"
#include "devplatform/platform_server.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/platform_inbox.h"
#include "version/version.h"

using namespace tlx;
using namespace std::chrono_literals;
using devplatform::PlatformServer;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::eventually;
using testsupport::Inbox;
using testsupport::slurp;
namespace fs = std::filesystem;

namespace {

// Processes whose executable is the file at path; the restarted agent is no child of ours.
std::vector<pid_t> running_from(const std::string& path) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == path && !ec) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether two files have the same bytes (the agents are large: no reading into memory here).
bool same_file(const std::string& a, const std::string& b) {
  core::ProcessSpec spec;
  spec.argv = {"cmp", "-s", a, b};
  auto r = core::run_process(core::Context(), spec);
  return r && r->exit_code == 0;
}

bool gone(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TLX_TRUSTS_TEST_KEY) GTEST_SKIP() << "this build does not trust the test release key (TLX_RELEASE_KEYS)";
    server = std::make_unique<PlatformServer>(devplatform::PlatformServerOptions{0, "agent-upd", "sk-upd-key", true});
    server->SetHttpHandler([this](const std::string& method, const std::string& target, const auto&, const auto&) {
      if (target == "/downloads/agent/error.html") {
        return devplatform::HttpReply{200, {{"Content-Type", "text/html"}},
                                      "<html><body><h1>502 Bad Gateway</h1></body></html>\n"};
      }
      std::lock_guard lk(mu);
      auto r = devplatform::DownloadArea(folder).Handle(method, target, server_url);
      return r ? *r : devplatform::HttpReply{404, {}, "not found\n"};
    });
    ASSERT_TRUE(server->Start());
    server_url = server->url();
    inbox = std::make_unique<Inbox>(*server);
    ASSERT_TRUE(testsupport::link_to_platform(dir, server->url(), "agent-upd", "sk-upd-key"));
  }
  void TearDown() override {
    for (pid_t pid : running_from(dir.binary())) {
      ::kill(pid, SIGKILL);
      eventually([&] { return gone(pid); });
    }
  }

  // A release folder of bin, signed by the release script with key; served from now on.
  void release(const std::string& bin, const std::string& name, const std::string& key = TLX_RELEASE_TEST_KEY_PEM) {
    std::string out = dir.file("release-" + name);
    core::ProcessSpec spec;
    spec.argv = {"bash", TLX_SCRIPTS_DIR "/make-release.sh", bin, key, out};
    auto r = core::run_process(core::Context(), spec);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
    std::lock_guard lk(mu);
    folder = out;
  }
  std::string update_payload() {
    std::lock_guard lk(mu);
    auto p = devplatform::DownloadArea(folder).UpdatePayload(server_url);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return p.value_or("{}");
  }
  core::ojson command(const std::string& id, const std::string& name, const std::string& payload = "null") {
    std::string frame = R"({"type":"command","commandId":")" + id + R"(","command":")" + name +
                        R"(","payload":)" + payload + "}";
    EXPECT_EQ(server->SendToAgent(frame), 1u);
    auto r = inbox->result(id, 120s);
    return r ? (*r)["data"] : core::ojson();
  }
  // The agent folder's files by identity: inode, size and change time. A rollback that renames
  // the backup into place brings the very same file back.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string name = e.path().filename();
      if (name.starts_with("release-") || name.ends_with(".txt") || name.ends_with(".json") ||
          name.ends_with(".log") || name == "credentials.dat" || core::is_atomic_temporary(name))
        continue;
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[name] = std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
  }

  AgentDir dir{"update"};
  std::unique_ptr<PlatformServer> server;
  std::unique_ptr<Inbox> inbox;
  std::mutex mu;
  std::string folder = "/nonexistent";
  std::string server_url;
};

TEST_F(SelfUpdate, SwapsRestartsInConsoleModeAndReportsTheNewVersion) {
  release(TLX_AGENT_NEXT_BINARY, "next");
  AgentProcess agent(dir, {});
  ASSERT_TRUE(server->WaitForAgents(1, 30s)) << slurp(agent.stderr_path());

  auto r = command("u1", "update", update_payload());
  ASSERT_EQ(r.value("success", false), true) << r.dump();
  EXPECT_EQ(r["result"], (core::ojson{{"status", "applied"}, {"version", TLX_VERSION_NEXT}, {"willRestart", true}}));
  EXPECT_TRUE(same_file(dir.binary(), TLX_AGENT_NEXT_BINARY));

  // The old process ends by itself after its short wait; a detached copy takes over.
  auto code = agent.wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << slurp(agent.stderr_path());
  EXPECT_EQ(*code, 0);
  auto hb = inbox->take(
      [](const core::ojson& m) {
        return m.value("type", "") == "heartbeat" && m["data"].value("agentVersion", "") == TLX_VERSION_NEXT;
      },
      90s);
  ASSERT_TRUE(hb.has_value()) << "no heartbeat of " << TLX_VERSION_NEXT;
  EXPECT_EQ(running_from(dir.binary()).size(), 1u);
  // The new run removes the backup of the old executable at its start.
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir.binary() + ".old"); }));
  // It ended the old run cleanly: no report of an unclean end.
  for (const auto& m : inbox->drain(1s)) {
    EXPECT_NE(m.contains("data") ? m["data"].value("event", "") : "", "beendet_ohne_freigabe");
  }
}

TEST_F(SelfUpdate, RefusedUpdatesLeaveTheAgentRunningAndALaterUpdateStillApplies) {
  // Scripts that answer the release script's --version but fail the agent's probe: everywhere
  // else, or only once installed under the agent's name (the swap is then rolled back).
  const std::string line = "telvarinox-agent " TLX_VERSION_NEXT " (commit: t, built: 2099-01-01T00:00:00Z)";
  std::string probe_fails = dir.file("probe-fails"), fails_installed = dir.file("fails-installed");
  ASSERT_TRUE(core::write_file(probe_fails,
                               "#!/bin/sh\ncase \"$0\" in */probe-fails) echo '" + line + "' ;; *) exit 1 ;; esac\n", 0755));
  ASSERT_TRUE(core::write_file(
      fails_installed, "#!/bin/sh\ncase \"$0\" in */telvarinox-agent) exit 1 ;; *) echo '" + line + "' ;; esac\n", 0755));
  std::string other_key = dir.file("other.pem");
  core::ProcessSpec gen;
  gen.argv = {"openssl", "genpkey", "-algorithm", "ed25519", "-out", other_key};
  ASSERT_EQ(core::run_process(core::Context(), gen).value().exit_code, 0);

  AgentProcess agent(dir, {});
  ASSERT_TRUE(server->WaitForAgents(1, 30s)) << slurp(agent.stderr_path());
  const auto before = files();
  int n = 0;
  auto refused = [&](const std::string& payload, const std::string& want) {
    auto r = command("r" + std::to_string(++n), "update", payload);
    EXPECT_EQ(r.value("success", true), false) << r.dump();
    EXPECT_NE(r.value("error", "").find(want), std::string::npos) << r.dump();
    EXPECT_EQ(files(), before) << r.dump();
  };

  // An HTML page served with 200 as the executable: refused by its digest before anything moves.
  release(fails_installed, "html");
  auto p = core::parse_ojson(update_payload()).value();
  p["url"] = server_url + "/downloads/agent/error.html";
  refused(core::dump(p), "checksum-verify: ");
  // The new executable fails its probe run: nothing is swapped.
  release(probe_fails, "probe");
  refused(update_payload(), "neue Binary ist auf diesem System nicht lauffaehig");
  // It fails only once installed: the backup is put back.
  release(fails_installed, "installed");
  refused(update_payload(), "neue Binary startet nicht, alte Version wiederhergestellt");
  // A release signed by a key this build does not trust.
  release(fails_installed, "other", other_key);
  refused(update_payload(), "Update abgelehnt, alte Version laeuft weiter");

  // The agent goes on at the old version, in the same process.
  EXPECT_TRUE(same_file(dir.binary(), TLX_AGENT_BINARY));
  EXPECT_FALSE(agent.wait_exit(6s).has_value()) << "the agent ended after a refused update";
  auto ping = command("p", "ping");
  EXPECT_EQ(ping.value("success", false), true) << ping.dump();

  // The rollback put the running file back under its name: the next update finds it there.
  release(TLX_AGENT_NEXT_BINARY, "next");
  auto r = command("u-next", "update", update_payload());
  ASSERT_EQ(r.value("success", false), true) << r.dump();
  EXPECT_TRUE(same_file(dir.binary(), TLX_AGENT_NEXT_BINARY));
}

// The process that a console run's restart leaves behind has PID 1 as its parent once the old
// one has exited: it is still a console run, which SIGTERM stops, and it writes nothing
// system-wide.
TEST(ConsoleRestart, TheSuccessorStaysAConsoleRun) {
  AgentDir dir("restart");
  struct Aufraeumen {
    const AgentDir& dir;
    ~Aufraeumen() {
      for (pid_t pid : running_from(dir.binary())) {
        ::kill(pid, SIGKILL);
        eventually([&] { return gone(pid); });
      }
    }
  } aufraeumen{dir};
  PlatformServer server(devplatform::PlatformServerOptions{0, "agent-rs", "sk-rs-key", true});
  ASSERT_TRUE(server.Start());
  Inbox inbox(server);
  ASSERT_TRUE(testsupport::link_to_platform(dir, server.url(), "agent-rs", "sk-rs-key"));
  AgentProcess agent(dir, {});
  ASSERT_TRUE(server.WaitForAgents(1, 30s)) << slurp(agent.stderr_path());
  ASSERT_EQ(server.SendToAgent(R"({"type":"command","commandId":"rs","command":"restart","payload":null})"), 1u);
  auto r = inbox.result("rs", 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["data"]["result"].value("status", ""), "scheduled");
  auto code = agent.wait_exit(60s);
  ASSERT_TRUE(code) << slurp(agent.stderr_path());
  EXPECT_EQ(*code, 0);

  // The successor waited for the old process's lock and connects.
  std::vector<pid_t> pids;
  ASSERT_TRUE(eventually(
      [&] {
        pids = running_from(dir.binary());
        return pids.size() == 1 && server.WaitForHandshakes(2, 0ms);
      },
      60s))
      << slurp(dir.file("telvarinox-agent.log"));
  pid_t nachfolger = pids[0];
  auto stat = slurp("/proc/" + std::to_string(nachfolger) + "/stat");
  auto felder = core::split(stat.substr(stat.rfind(')') + 2), " ");
  EXPECT_EQ(felder.at(1), "1") << "the successor's parent; the case needs PID 1";
  EXPECT_TRUE(eventually([&] { return server.WaitForAgents(1, 0ms); }, 30s));

  ::kill(nachfolger, SIGTERM);
  EXPECT_TRUE(eventually([&] { return gone(nachfolger); }, 30s)) << "SIGTERM did not stop the successor";
  std::string log = slurp(dir.file("telvarinox-agent.log"));
  EXPECT_EQ(log.find("dienst: Stop ohne Freigabe abgewiesen"), std::string::npos) << log;
  size_t stops = 0;
  for (size_t p = 0; (p = log.find("msg=\"agent stopping\" grund=signal", p)) != std::string::npos; ++p) ++stops;
  EXPECT_EQ(stops, 1u) << log;  // the successor's; the first run ended through the restart
  EXPECT_FALSE(fs::exists(dir.file("system-root"))) << "wrote below TLX_DEV_SYSTEM_ROOT";
}

}  // namespace

// The real agent killed with SIGKILL at random moments while it writes its state files: every
// file stays whole (the old content or the new one), and what a killed write left behind is
// gone once the next run has started.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <set>

#include "beendeschutz/laufmarke.h"
#include "core/file.h"
#include "core/json.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/bcrypt.h"

using namespace tlx;
using namespace std::chrono_literals;
using devplatform::PlatformServer;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::slurp;

namespace {

constexpr int kKills = 200;
constexpr const char* kAgent = "agent-crash";
constexpr const char* kKey = "sk-crash-key";

std::set<std::string> temporaries(const AgentDir& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (core::is_atomic_temporary(e.path().filename().string())) out.insert(e.path().filename().string());
  return out;
}

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<PlatformServer>(devplatform::PlatformServerOptions{0, kAgent, kKey, true});
    ASSERT_TRUE(server->Start());
    server->SetOnMessage([](uint64_t, const std::string&) {});
    ASSERT_TRUE(testsupport::link_to_platform(dir, server->url(), kAgent, kKey));
    env = slurp(dir.file(".env"));
    // A reboot may be asked for (an own update run asked for one); the `shutdown` below fails,
    // so that each request writes the state twice: asked for, then taken back.
    ASSERT_TRUE(core::write_file(dir.file("os-update-state.json"), R"({"rebootRequired": true})", 0600));
    std::filesystem::create_directories(dir.file("bin"));
    ASSERT_TRUE(core::write_file(dir.file("bin/shutdown"), "#!/bin/sh\nexit 1\n", 0755));
    for (int i = 0; i < 4; ++i) hashes.push_back(testsupport::bcrypt_of("exit-pw-" + std::to_string(i)));
  }

  void start() {
    const char* path = std::getenv("PATH");
    agent = std::make_unique<AgentProcess>(
        dir, std::vector<std::string>{},
        std::map<std::string, std::string>{{"PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")}});
  }
  void kill_agent() {
    agent->signal(SIGKILL);
    ASSERT_EQ(agent->wait_exit(30s), std::optional<int>(-SIGKILL));
    agent.reset();
    // The platform has seen the link go before the next run connects.
    ASSERT_TRUE(testsupport::eventually([&] { return server->Agents().empty(); }, 30s));
  }
  void send(const std::string& id, const std::string& command, const std::string& payload) {
    server->SendToAgent(R"({"type":"command","commandId":")" + id + R"(","command":")" + command +
                        R"(","payload":)" + payload + "}");
  }

  // Every state file whole; the exit password hash and .env one of the versions that may be there.
  void expect_whole(const std::set<std::string>& hashes_allowed, const std::set<std::string>& envs_allowed, int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto creds = secrets::Load(dir.file("credentials.dat"));
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(creds->AgentID, kAgent);
    EXPECT_EQ(creds->APIKey, kKey);
    EXPECT_TRUE(hashes_allowed.contains(creds->ExitPasswordHash)) << creds->ExitPasswordHash;
    EXPECT_TRUE(envs_allowed.contains(slurp(dir.file(".env")))) << slurp(dir.file(".env"));
    if (core::file_exists(dir.file("laufmarke.json"))) {
      auto m = beendeschutz::DecodeLaufmarke(slurp(dir.file("laufmarke.json")));
      EXPECT_TRUE(m) << slurp(dir.file("laufmarke.json"));
    }
    if (core::file_exists(dir.file("tray-info.json"))) {
      auto t = secrets::DecodeTrayInfo(slurp(dir.file("tray-info.json")));
      ASSERT_TRUE(t) << slurp(dir.file("tray-info.json"));
      EXPECT_EQ(t->AgentID, kAgent);
    }
    auto state = core::parse_json(slurp(dir.file("os-update-state.json")));
    ASSERT_TRUE(state && state->is_object()) << slurp(dir.file("os-update-state.json"));
    EXPECT_EQ(state->value("rebootRequired", false), true) << core::dump(*state);
  }

  AgentDir dir{"crash"};
  std::unique_ptr<PlatformServer> server;
  std::unique_ptr<AgentProcess> agent;
  std::string env;
  std::vector<std::string> hashes;
};

TEST_F(CrashConsistency, KilledAtRandomMomentsLeavesEveryFileWhole) {
  std::mt19937 rng(std::random_device{}());
  std::string hash_now;  // on disk after the last check
  std::set<std::string> left_before;
  int killed_in_writes = 0, left_temporaries = 0;
  for (int round = 0; round < kKills; ++round) {
    // Every fifth run starts from a .env with a byte order mark, which the start rewrites without it.
    bool bom = round % 5 == 0;
    if (bom) {
      ASSERT_TRUE(core::write_file(dir.file(".env"), "\xEF\xBB\xBF" + env, 0644));
    }
    std::set<std::string> hashes_allowed{hash_now};
    start();
    if (round % 2 == 0) {
      // Somewhere in the start: .env, the run marker, tray-info.json.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    } else {
      ASSERT_TRUE(server->WaitForAgents(1, 30s)) << slurp(agent->stderr_path()) << slurp(dir.file("telvarinox-agent.log"));
      // The previous run's temporary files went before this one wrote anything.
      for (const auto& name : left_before) EXPECT_FALSE(core::file_exists(dir.file(name))) << name;
      // Writes the platform asks for: the exit password hash (credentials.dat) and reboot
      // requests (os-update-state.json), then the kill somewhere among them.
      for (int i = 0; i < 3; ++i) {
        const auto& h = hashes[static_cast<size_t>(round + i) % hashes.size()];
        hashes_allowed.insert(h);
        send("h" + std::to_string(round) + "-" + std::to_string(i), "set_exit_password", R"({"hash":")" + h + R"("})");
        send("r" + std::to_string(round) + "-" + std::to_string(i), "execute",
             R"({"module":"system-updates","command":{"name":"reboot_host"}})");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
      ++killed_in_writes;
    }
    kill_agent();
    std::set<std::string> envs_allowed{env};
    if (bom) envs_allowed.insert("\xEF\xBB\xBF" + env);
    expect_whole(hashes_allowed, envs_allowed, round);
    if (HasFatalFailure() || HasFailure()) return;
    hash_now = secrets::Load(dir.file("credentials.dat"))->ExitPasswordHash;
    left_before = temporaries(dir);
    left_temporaries += static_cast<int>(left_before.size());
  }
  // How often a kill caught a write between its temporary file and the rename.
  RecordProperty("left_temporaries", left_temporaries);
  // A last run that is left to start: nothing temporary remains.
  start();
  ASSERT_TRUE(server->WaitForAgents(1, 30s));
  // A write of this run may be under way (the state file is rewritten on connect); a leftover of
  // a killed run would stay.
  EXPECT_TRUE(testsupport::eventually([&] { return temporaries(dir).empty(); })) << temporaries(dir).size();
  kill_agent();
  EXPECT_EQ(killed_in_writes, kKills / 2);
}

}  // namespace

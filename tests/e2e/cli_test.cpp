/*
 * Runs the real agent binary as a child process without any platform server and judges it from
 * outside: by its exit code, its two output streams and the files in its directory. Each run gets
 * a fresh directory, which decides what the agent finds: nothing, a .env with an identity in clear
 * text, or damaged files. The tests go from runs that end before any configuration is needed,
 * through a full start and stop, to starts that must fail with a message. Output is read after the
 * process has exited, so that it is complete.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/file.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "version/version.h"

using namespace tlx;
using namespace std::chrono_literals;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::slurp;

TEST(AgentCli, VersionHelpAndBadFlagsWithoutConfiguration) {
  const std::string version_line = std::string("telvarinox-agent ") + version::Version +
                                   " (commit: " + version::Commit + ", built: " + version::BuildDate + ")\n";
  // out must match as a whole, err_start only as a prefix. An empty err_start therefore accepts
  // whatever stands on stderr.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err_start;
  } cases[] = {
      {{"--version"}, 0, version_line, ""},
      {{"-version"}, 0, version_line, ""},
      {{"--nosuch"}, 2, "", "flag provided but not defined: -nosuch\nUsage of telvarinox-agent:\n"},
      {{"-h"}, 0, "", "Usage of telvarinox-agent:\n"},
      {{"--help"}, 0, "", "Usage of telvarinox-agent:\n"},
  };
  for (const auto& c : cases) {
    AgentDir dir("cli");
    AgentProcess p(dir, c.args);
    auto code = p.wait_exit(20s);
    ASSERT_TRUE(code) << c.args[0];
    EXPECT_EQ(*code, c.code) << c.args[0];
    EXPECT_EQ(slurp(p.stdout_path()), c.out) << c.args[0];
    EXPECT_TRUE(slurp(p.stderr_path()).starts_with(c.err_start)) << slurp(p.stderr_path());
    // Nothing was written beside the executable.
    EXPECT_FALSE(std::filesystem::exists(dir.file("telvarinox-agent.log")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("credentials.dat")));
  }
}

TEST(AgentCli, FirstStartMigratesIdentityAndStopsOnSignal) {
  AgentDir dir("migrate");
  // The comments, the blank line and the settings around the identity are there to show that the
  // rewrite leaves them alone. The address points to a port where this test starts no server, so
  // the agent must start and stop without a link.
  const std::string env =
      "# telvarinox agent settings\n"
      "AGENT_SERVER_URL=http://127.0.0.1:1\n"
      "AGENT_ID=agent-e2e\n"
      "AGENT_API_KEY=sk-e2e-top-secret\n"
      "AGENT_LOG_LEVEL=debug\n"
      "\n"
      "# trailing comment\n";
  ASSERT_TRUE(core::write_file(dir.file(".env"), env, 0644));
  AgentProcess p(dir, {});
  // The signal must wait for this line: before the agent handles SIGTERM, the signal would simply
  // kill it and the exit code would not be 0.
  ASSERT_TRUE(testsupport::eventually([&] {
    return slurp(dir.file("telvarinox-agent.log")).find("msg=\"agent starting\"") != std::string::npos;
  })) << slurp(p.stderr_path());
  p.signal(SIGTERM);
  auto code = p.wait_exit(20s);
  ASSERT_TRUE(code) << "agent did not stop";
  EXPECT_EQ(*code, 0);

  // The store decrypts in this (another) process and holds neither value in clear text.
  auto creds = secrets::Load(dir.file("credentials.dat"));
  ASSERT_TRUE(creds) << creds.error().text();
  EXPECT_EQ(creds->AgentID, "agent-e2e");
  EXPECT_EQ(creds->APIKey, "sk-e2e-top-secret");
  std::string raw = slurp(dir.file("credentials.dat"));
  EXPECT_EQ(raw.find("agent-e2e"), std::string::npos);
  EXPECT_EQ(raw.find("sk-e2e-top-secret"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("credentials.dat").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what is left must allow reading and writing
  // for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The two identity lines are gone, and a German notice saying where they went stands in front
  // with a blank line after it. Everything else keeps its text and order.
  EXPECT_EQ(slurp(dir.file(".env")),
            "# AGENT_ID + AGENT_API_KEY sind jetzt in credentials.dat (DPAPI-encrypted, machine-bound).\n\n"
            "# telvarinox agent settings\n"
            "AGENT_SERVER_URL=http://127.0.0.1:1\n"
            "AGENT_LOG_LEVEL=debug\n"
            "\n"
            "# trailing comment\n");

  // The log holds key=value lines, stop included, and no secret anywhere.
  std::string log = slurp(dir.file("telvarinox-agent.log"));
  EXPECT_NE(log.find("level=INFO msg=\"agent stopping\" grund=signal"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"agent stopped\""), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("time=")) << log;
  for (const auto& f : {dir.file("telvarinox-agent.log"), p.stdout_path(), p.stderr_path(), dir.file("tray-info.json")}) {
    EXPECT_EQ(slurp(f).find("sk-e2e-top-secret"), std::string::npos) << f;
  }
  auto tray = secrets::LoadTrayInfo(dir.file("tray-info.json"));
  ASSERT_TRUE(tray);
  // The agent id may be readable in tray-info.json; the key may not, as the loop above has
  // checked.
  EXPECT_EQ(tray->AgentID, "agent-e2e");
}

TEST(AgentCli, BadInputGivesClearMessages) {
  {
    // A corrupt store and an unwritable log path: a message each, no crash.
    AgentDir dir("bad");
    ASSERT_TRUE(core::write_file(dir.file("credentials.dat"), "corrupt bytes", 0600));
    // The log path lies in a directory that does not exist, and the last line has no equals sign.
    // It is the fourth, hence line=4 below.
    ASSERT_TRUE(core::write_file(dir.file(".env"),
                                 "AGENT_ID=x\nAGENT_API_KEY=sk-never-shown\nAGENT_LOG_FILE=/nonexistent/dir/a.log\n"
                                 "garbage line without equals\n",
                                 0644));
    AgentProcess p(dir, {});
    auto code = p.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    std::string err = slurp(p.stderr_path());
    // All three complaints are expected from a single run, so none of the problems may hide
    // another.
    EXPECT_NE(err.find("config: credentials.dat vorhanden aber nicht entschluesselbar"), std::string::npos) << err;
    EXPECT_NE(err.find("failed to setup logger: "), std::string::npos) << err;
    EXPECT_NE(err.find("line=4"), std::string::npos) << err;
    EXPECT_EQ(err.find("sk-never-shown"), std::string::npos) << err;
  }
  {
    // An unregistered machine with no answer on stdin.
    AgentDir dir("noid");
    AgentProcess p(dir, {});
    auto code = p.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    // Compared in full: the prompt ends without a newline, and the reason for giving up goes to
    // stderr alone.
    EXPECT_EQ(slurp(p.stdout_path()), "=== telvarinox Agent - Ersteinrichtung ===\n\nRegistrierungscode eingeben: ");
    EXPECT_EQ(slurp(p.stderr_path()), "Kein Code eingegeben. Abbruch.\n");
  }
}

// The agent under an administrator's hands, through the real binary: one agent per directory,
// --status, what reaches the console, and the package's maintainer scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/file.h"
#include "core/process.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "version/version.h"

using namespace tlx;
using namespace std::chrono_literals;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::eventually;
using testsupport::slurp;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPasswort = "R1ght-Pw-42";

struct Lauf {
  int code = -100;
  std::string out, err;
};

// A command-line call of the agent in dir, with its own output files.
Lauf cli(const AgentDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  AgentDir scratch("admin-out");
  AgentProcess p(dir, std::move(args), std::move(env), scratch.file("o"), scratch.file("e"));
  auto code = p.wait_exit(60s);
  return {code.value_or(-100), slurp(scratch.file("o")), slurp(scratch.file("e"))};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(OneAgentPerDirectory, ASecondStartRefusesAndChangesNothing) {
  AgentDir dir("twice");
  testsupport::register_with_exit_password(dir, kPasswort);
  AgentProcess first(dir, {});
  ASSERT_TRUE(testsupport::release_port_published(dir)) << slurp(first.stderr_path());
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.file("status.json")); }));
  const std::string tray = slurp(dir.file("tray-info.json")), marker = slurp(dir.file("laufmarke.json"));
  const std::string log = slurp(dir.file("telvarinox-agent.log"));

  auto second = cli(dir, {});
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(has(second.err, "telvarinox-agent: in " + dir.path().string() + " laeuft bereits ein Agent (PID " +
                                  std::to_string(first.pid()) + ") -- dieser zweite Start wird abgelehnt"))
      << second.err;
  EXPECT_EQ(slurp(dir.file("tray-info.json")), tray);
  EXPECT_EQ(slurp(dir.file("laufmarke.json")), marker);
  EXPECT_TRUE(slurp(dir.file("telvarinox-agent.log")).starts_with(log));
  EXPECT_FALSE(has(slurp(dir.file("telvarinox-agent.log")), "letzter Lauf endete ohne Freigabe"));

  // The first one can still be stopped with its password, and cleanly.
  auto stop = cli(dir, {"--stop", "--password", kPasswort});
  EXPECT_EQ(stop.code, 0) << stop.err;
  auto code = first.wait_exit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // Once it has ended, the directory takes an agent again.
  AgentProcess third(dir, {});
  EXPECT_TRUE(testsupport::release_port_published(dir)) << slurp(third.stderr_path());
  EXPECT_FALSE(third.wait_exit(1s));
}

TEST(Status, TellsRunningConnectedAndTheWindowWithoutASecret) {
  AgentDir dir("status");
  EXPECT_EQ(cli(dir, {"--status"}).code, 3);  // never ran here
  devplatform::PlatformServer platform(devplatform::PlatformServerOptions{0, "agent-st", "sk-status-secret", true});
  ASSERT_TRUE(platform.Start());
  const std::string url = "http://" + std::string("ops:url-pass@") + "127.0.0.1:" + std::to_string(platform.port());
  ASSERT_TRUE(core::write_file(dir.file(".env"), "AGENT_SERVER_URL=" + url + "\nAGENT_LOG_LEVEL=debug\n", 0644));
  ASSERT_TRUE(secrets::Save(dir.file("credentials.dat"), "agent-st", "sk-status-secret", testsupport::bcrypt_of(kPasswort)));
  AgentProcess agent(dir, {});
  ASSERT_TRUE(platform.WaitForAgents(1, 30s)) << slurp(agent.stderr_path());

  // The first heartbeat goes out 30 s after the start.
  Lauf s;
  ASSERT_TRUE(eventually(
      [&] {
        s = cli(dir, {"--status"});
        return s.code == 0 && !has(s.out, "noch keiner");
      },
      90s))
      << s.code << "\n" << s.out << s.err;
  EXPECT_TRUE(has(s.out, "Laeuft:            ja (PID " + std::to_string(agent.pid()) + ", seit ")) << s.out;
  EXPECT_TRUE(has(s.out, "Verbunden:         ja, seit ")) << s.out;
  EXPECT_TRUE(has(s.out, "Server:            http://ops@127.0.0.1:")) << s.out;
  EXPECT_TRUE(has(s.out, "Agent-ID:          agent-st\n")) << s.out;
  EXPECT_TRUE(has(s.out, std::string("Version:           ") + version::Version + "\n")) << s.out;
  EXPECT_TRUE(has(s.out, "Freigabe:          keine\n")) << s.out;
  EXPECT_TRUE(has(s.out, "    monitoring       running seit ")) << s.out;

  ASSERT_EQ(cli(dir, {"--freigabe", "--password", kPasswort}).code, 0);
  ASSERT_TRUE(eventually([&] { return has(cli(dir, {"--status"}).out, "Freigabe:          offen bis "); }));

  // Readable by root and the tray's group only; an unprivileged user learns nothing from it.
  EXPECT_EQ(core::file_mode(dir.file("status.json")).value_or(0) & 0777, 0640u);
  EXPECT_EQ(core::file_mode(dir.file("telvarinox-agent.lock")).value_or(0) & 0777, 0600u);
  if (::geteuid() == 0 && !core::find_in_path("runuser").empty()) {
    core::ProcessSpec as_nobody{.argv = {"runuser", "-u", "nobody", "--", dir.binary(), "--status"}};
    auto r = core::run_process(core::Context(), as_nobody);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 4) << r->out << r->err;
    EXPECT_TRUE(has(r->out, "Laeuft:            unbekannt")) << r->out;
    EXPECT_FALSE(has(r->out, "agent-st")) << r->out;
  }

  platform.Stop();
  ASSERT_TRUE(eventually([&] { return cli(dir, {"--status"}).code == 1; }, 60s));
  EXPECT_TRUE(has(cli(dir, {"--status"}).out, "Verbunden:         nein, seit ")) << cli(dir, {"--status"}).out;

  ASSERT_EQ(cli(dir, {"--stop", "--password", kPasswort}).code, 0);
  ASSERT_TRUE(agent.wait_exit(30s));
  s = cli(dir, {"--status"});
  EXPECT_EQ(s.code, 3) << s.out;
  EXPECT_TRUE(has(s.out, "Laeuft:            nein (zuletzt ")) << s.out;

  for (const auto& text : {slurp(dir.file("status.json")), s.out}) {
    EXPECT_FALSE(has(text, "sk-status-secret"));
    EXPECT_FALSE(has(text, "url-pass"));
    EXPECT_FALSE(has(text, kPasswort));
  }
}

TEST(Console, WarningsAndErrorsReachTheConsoleNotInfoAndNoSecret) {
  AgentDir dir("console");
  // An unterminated quote: the setting does not count, and the console says what counts instead.
  ASSERT_TRUE(core::write_file(dir.file(".env"), "AGENT_SERVER_URL=\"http://127.0.0.1:1\nAGENT_LOG_LEVEL=debug\n", 0644));
  ASSERT_TRUE(secrets::Save(dir.file("credentials.dat"), "agent-c", "sk-console-secret", ""));
  AgentProcess agent(dir, {});
  ASSERT_TRUE(eventually([&] { return has(slurp(dir.file("telvarinox-agent.log")), "msg=\"agent starting\""); }))
      << slurp(agent.stderr_path());
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(30s));
  std::string err = slurp(agent.stderr_path());
  EXPECT_TRUE(has(err, "level=WARN msg=\"config: Einstellung aus .env gilt nicht\" hinweis=\"AGENT_SERVER_URL in " +
                           dir.file(".env") + " (Zeile 1) nicht lesbar"))
      << err;
  EXPECT_TRUE(has(err, "es gilt AGENT_SERVER_URL=http://localhost:5000")) << err;
  EXPECT_TRUE(has(err, "level=WARN msg=\"beendeschutz: noch kein Passwort-Hash")) << err;
  EXPECT_FALSE(has(err, "level=INFO")) << err;
  EXPECT_FALSE(has(err, "level=DEBUG")) << err;
  EXPECT_FALSE(has(err, "sk-console-secret")) << err;
  // The log file holds it all, as before, and only for its group.
  EXPECT_TRUE(has(slurp(dir.file("telvarinox-agent.log")), "level=INFO msg=\"agent stopping\" grund=signal"));
  EXPECT_EQ(core::file_mode(dir.file("telvarinox-agent.log")).value_or(0) & 0777, 0640u);
}

TEST(Registration, RefusesAnUnusableUrlAndFailsWithExitOne) {
  AgentDir dir("register");
  struct Fall {
    std::string url;
    std::string fehler;
  } faelle[] = {
      {"127.0.0.1:24907", "Registrierung fehlgeschlagen: Server-URL \"127.0.0.1:24907\" unbrauchbar (kein http:// oder "
                          "https://) -- erwartet http(s)://rechner[:port]\n"},
      {"http://127.0.0.1:1", "Registrierung fehlgeschlagen: verbindung zum Server fehlgeschlagen: "},
  };
  for (const auto& f : faelle) {
    auto r = cli(dir, {"--register", "CODE-1"}, {{"AGENT_SERVER_URL", f.url}});
    EXPECT_EQ(r.code, 1) << f.url;
    EXPECT_TRUE(r.err.starts_with(f.fehler)) << r.err;
    EXPECT_FALSE(fs::exists(dir.file(".env")));
    EXPECT_FALSE(fs::exists(dir.file("credentials.dat")));
  }
}

// postinst and prerm of the package, run in mount and PID namespaces of their own in which the
// agent's directory is /opt/telvarinox-agent and /run is empty: no systemctl, and no process of
// the machine (a tray of a real installation) is seen or stopped.
TEST(MaintainerScripts, AFailedRegistrationOrRemovalFailsTheScript) {
  if (::geteuid() != 0 || core::find_in_path("unshare").empty()) GTEST_SKIP() << "needs root and unshare";
  struct Fall {
    const char* name;
    std::vector<std::string> script;
    bool protected_agent;
    std::map<std::string, std::string> env;
    int code;
  } faelle[] = {
      // The registration fails (nothing listens there): apt and dpkg-reconfigure must see it.
      {"postinst, registration fails",
       {"postinst", "configure"},
       false,
       {{"TLX_REGISTRATION_CODE", "C-1"}, {"TLX_SERVER_URL", "http://127.0.0.1:1"}},
       1},
      {"postinst, unusable URL",
       {"postinst", "configure"},
       false,
       {{"TLX_REGISTRATION_CODE", "C-1"}, {"TLX_SERVER_URL", "127.0.0.1:24907"}},
       1},
      {"postinst without a code", {"postinst", "configure"}, false, {}, 0},
      // A protected agent is removed without a terminal only with its password in the environment.
      {"prerm, no password", {"prerm", "remove"}, true, {}, 1},
      {"prerm, TLX_EXIT_PASSWORD", {"prerm", "remove"}, true, {{"TLX_EXIT_PASSWORD", kPasswort}}, 0},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    AgentDir dir("maint");
    if (f.protected_agent) testsupport::register_with_exit_password(dir, kPasswort);
    core::ProcessSpec spec;
    spec.argv = {"unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc", "--", "sh", "-ec",
                 "mount -n -t tmpfs tmpfs /run && mount -n -t tmpfs tmpfs /opt && mkdir /opt/telvarinox-agent && "
                 "mount -n --bind \"$1\" /opt/telvarinox-agent && shift && exec sh \"$@\"",
                 "sh", dir.path().string(), std::string(TLX_TESTS_DIR) + "/../packaging/deb/" + f.script[0]};
    spec.argv.insert(spec.argv.end(), f.script.begin() + 1, f.script.end());
    spec.env_add = f.env;
    spec.env_add["TLX_DEV_SYSTEM_ROOT"] = dir.file("system-root");
    spec.timeout = 120s;
    auto r = core::run_process(core::Context(), spec);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, f.code) << r->out << r->err;
    if (!f.protected_agent) {
      EXPECT_FALSE(fs::exists(dir.file(".env")));  // no registration came about
    }
  }
}

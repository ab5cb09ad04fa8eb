#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>

#include "beendeschutz/laufmarke.h"
#include "beendeschutz/loopback.h"
#include "core/file.h"
#include "core/json.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/http_test_server.h"

#include "support/bcrypt.h"

using namespace tlx;
using namespace std::chrono_literals;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::slurp;

namespace {

// A registered agent directory whose exit password is "R1ght-Pw-42".
void register_dir(const AgentDir& dir) { testsupport::register_with_exit_password(dir, "R1ght-Pw-42"); }

int run_cli(const AgentDir& dir, std::vector<std::string> args, std::string* err = nullptr,
            std::map<std::string, std::string> env = {}) {
  AgentDir scratch("cli-out");  // separate stdout/stderr files so the service's are kept
  AgentProcess p(dir, std::move(args), std::move(env), scratch.file("o"), scratch.file("e"));
  auto code = p.wait_exit(30s);
  if (err) *err = slurp(scratch.file("e"));
  return code.value_or(-100);
}
}  // namespace

TEST(ExitProtection, PasswordStopsTheConsoleAgentAndWrongOnesLock) {
  AgentDir dir("exit");
  register_dir(dir);
  AgentProcess agent(dir, {});
  ASSERT_TRUE(testsupport::release_port_published(dir)) << slurp(agent.stderr_path());

  std::string err;
  EXPECT_EQ(run_cli(dir, {"--freigabe", "--password", "Wr0ng-Pw-77"}, &err), 1);
  EXPECT_EQ(err, "Abgelehnt: falsches Passwort\n");
  EXPECT_EQ(run_cli(dir, {"--freigabe", "--password=R1ght-Pw-42"}, &err), 0) << err;
  // Scripts hand the password over in the environment, which other users cannot read.
  EXPECT_EQ(run_cli(dir, {"--freigabe"}, &err, {{"TLX_EXIT_PASSWORD", "R1ght-Pw-42"}}), 0) << err;
  for (int i = 0; i < 4; ++i) run_cli(dir, {"-freigabe", "-password", "Wr0ng-Pw-77"});
  EXPECT_EQ(run_cli(dir, {"--stop", "--password", "Wr0ng-Pw-77"}, &err), 1);
  EXPECT_EQ(err, "Abgelehnt: zu viele Fehlversuche, Eingabe vorerst gesperrt\n");
  EXPECT_EQ(run_cli(dir, {"--stop", "--password", "R1ght-Pw-42"}, &err), 1);  // locked for 15 minutes
  EXPECT_FALSE(agent.wait_exit(200ms));

  // Uninstall checks the password locally first and changes nothing on a wrong one.
  EXPECT_EQ(run_cli(dir, {"--uninstall", "--password", "Wr0ng-Pw-77"}, &err), 1);
  EXPECT_EQ(err, "Deinstallation abgelehnt: falsches Passwort\n");

  // Without a password and without a terminal the command line refuses at once.
  EXPECT_EQ(run_cli(dir, {"--stop"}, &err), 1);
  EXPECT_EQ(err, "Abgelehnt: kein Passwort angegeben (--password) und keine Konsole\n");

  std::string log = slurp(dir.file("telvarinox-agent.log"));
  EXPECT_EQ(log.find("R1ght-Pw-42"), std::string::npos);
  EXPECT_EQ(log.find("Wr0ng-Pw-77"), std::string::npos);
  EXPECT_NE(log.find("msg=\"beendeschutz: Freigabe abgelehnt\""), std::string::npos);
}

// The service died; a local user took over its port on the wildcard address and answers every
// request with a forged release.
TEST(ExitProtection, AStrangerOnTheDeadServicesPortGetsNoPasswordAndForgesNoRelease) {
  AgentDir dir("fremd");
  register_dir(dir);
  secrets::TrayInfo tray;
  {
    AgentProcess agent(dir, {});
    ASSERT_TRUE(testsupport::eventually([&] {
      auto t = secrets::LoadTrayInfo(dir.file("tray-info.json"));
      if (t) tray = *t;
      return t && t->FreigabePort > 0 && !t->FreigabeToken.empty();
    })) << slurp(agent.stderr_path());
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait_exit(10s));
  }
  testsupport::TestServer fremd(testsupport::TestServer::Bind{"0.0.0.0", tray.FreigabePort});
  ASSERT_EQ(fremd.port(), tray.FreigabePort);
  fremd.on_any([](const testsupport::Received&) {
    return testsupport::Reply{200, {{"Content-Type", "application/json"}},
                              "{\"ok\":true,\"freigabeBis\":\"2031-01-01T10:00:00Z\",\"hatPasswort\":true}\n"};
  });

  const std::string erwartet = "Abgelehnt: Dienst nicht erreichbar (am Freigabe-Port " +
                               std::to_string(tray.FreigabePort) +
                               " antwortet nicht der Dienst dieses Agenten -- Passwort nicht gesendet)\n";
  for (const char* flag : {"--freigabe", "--stop"}) {
    std::string err;
    EXPECT_EQ(run_cli(dir, {flag, "--password", "R1ght-Pw-42"}, &err), 1) << flag;
    EXPECT_EQ(err, erwartet) << flag;
  }
  auto seen = fremd.received();
  EXPECT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    std::string alles = r.body;
    for (const auto& [k, v] : r.headers) alles += k + ": " + v + "\n";
    EXPECT_EQ(alles.find("R1ght-Pw-42"), std::string::npos) << alles;
    EXPECT_EQ(alles.find(tray.FreigabeToken), std::string::npos) << alles;
  }

  // The next run publishes a new port and token, and the release works again.
  AgentProcess agent(dir, {});
  ASSERT_TRUE(testsupport::eventually([&] {
    auto t = secrets::LoadTrayInfo(dir.file("tray-info.json"));
    return t && t->FreigabePort > 0 && t->FreigabeToken != tray.FreigabeToken;
  })) << slurp(agent.stderr_path());
  std::string err;
  EXPECT_EQ(run_cli(dir, {"--freigabe", "--password", "R1ght-Pw-42"}, &err), 0) << err;
}

TEST(ExitProtection, StopWithPasswordEndsCleanlyAndKillIsNoticed) {
  AgentDir dir("stop");
  register_dir(dir);
  {
    AgentProcess agent(dir, {});
    ASSERT_TRUE(testsupport::eventually([&] {
      auto t = secrets::LoadTrayInfo(dir.file("tray-info.json"));
      return t && t->FreigabePort > 0;
    }));
    std::string err;
    EXPECT_EQ(run_cli(dir, {"--stop", "--password", "R1ght-Pw-42"}, &err), 0) << err;
    auto code = agent.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  }
  auto marker = beendeschutz::DecodeLaufmarke(slurp(dir.file("laufmarke.json")));
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->Sauber);
  EXPECT_EQ(marker->Grund, "beenden auf Anforderung (Passwort)");
  EXPECT_EQ(secrets::LoadTrayInfo(dir.file("tray-info.json"))->FreigabePort, 0);
  EXPECT_NE(slurp(dir.file("telvarinox-agent.log")).find("grund=\"beenden auf Anforderung (Passwort)\""),
            std::string::npos);

  EXPECT_EQ(secrets::LoadTrayInfo(dir.file("tray-info.json"))->FreigabeToken, "");

  core::MaybeTime gestartet;
  {
    AgentProcess agent(dir, {});
    ASSERT_TRUE(testsupport::eventually([&] {
      auto m = beendeschutz::DecodeLaufmarke(slurp(dir.file("laufmarke.json")));
      if (m && !m->Sauber) gestartet = m->GestartetAt;
      return m && !m->Sauber;
    }));
    agent.signal(SIGKILL);
    agent.wait_exit(10s);
  }
  ASSERT_TRUE(gestartet);

  // Only the kill makes the next run report: exactly one "beendet_ohne_freigabe" for the killed run.
  devplatform::PlatformServer platform(devplatform::PlatformServerOptions{0, "agent-x", "sk-x", true});
  ASSERT_TRUE(platform.Start());
  ASSERT_TRUE(core::write_file(dir.file(".env"), "AGENT_SERVER_URL=" + platform.url() + "\nAGENT_LOG_LEVEL=debug\n",
                               0644));
  AgentProcess next(dir, {});
  int gemeldet = 0;
  std::string gestartet_at;
  for (auto bis = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < bis;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bis - std::chrono::steady_clock::now());
    // After the first report, two quiet seconds show that there is no second one.
    auto text = platform.NextMessage(gemeldet > 0 ? std::min(left, std::chrono::milliseconds(2000)) : left);
    if (!text) break;
    auto m = core::parse_ojson(*text);
    if (!m || m->value("type", "") != "agent_event" || !m->contains("data")) continue;
    if ((*m)["data"].value("event", "") != "beendet_ohne_freigabe") continue;
    ++gemeldet;
    gestartet_at = (*m)["data"].value("gestartetAt", "");
  }
  EXPECT_EQ(gemeldet, 1) << slurp(next.stderr_path());
  EXPECT_EQ(gestartet_at, core::rfc3339_nano_utc(*gestartet));
}

TEST(ExitProtection, ReleaseEndpointOutlivesDescriptorExhaustionAndIdleFloods) {
  AgentDir dir("flood");
  register_dir(dir);
  devplatform::PlatformServer platform(devplatform::PlatformServerOptions{0, "agent-x", "sk-x", true});
  ASSERT_TRUE(platform.Start());
  ASSERT_TRUE(core::write_file(dir.file(".env"), "AGENT_SERVER_URL=" + platform.url() + "\nAGENT_LOG_LEVEL=debug\n",
                               0644));
  AgentProcess agent(dir, {});
  ASSERT_TRUE(platform.WaitForAgents(1, 20s)) << slurp(agent.stderr_path());
  secrets::TrayInfo tray;
  ASSERT_TRUE(testsupport::eventually([&] {
    auto t = secrets::LoadTrayInfo(dir.file("tray-info.json"));
    if (t) tray = *t;
    return t && t->FreigabePort > 0 && !t->FreigabeToken.empty();
  }));

  // The client side needs room for 1,500 connections; the agent gets a few descriptors only.
  rlimit eigen{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &eigen), 0);
  rlimit weit = eigen;
  weit.rlim_cur = std::max<rlim_t>(eigen.rlim_cur, std::min<rlim_t>(eigen.rlim_max, 8192));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &weit), 0);
  // The agent runs short of descriptors, unless it carries UBSan: its vptr check probes memory
  // through a pipe and, finding no descriptor, reports every object as invalid and aborts.
  rlimit alt{};
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &alt), 0);
#if !defined(__SANITIZE_ADDRESS__)
  size_t offen = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/fd")) {
    ++offen;
  }
  rlimit knapp{offen + 40, alt.rlim_max};
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &knapp, nullptr), 0);
  const bool knapp_gehalten = true;
#else
  const bool knapp_gehalten = false;
#endif

  std::vector<int> fds;
  for (int i = 0; i < 1500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(tray.FreigabePort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  if (knapp_gehalten) {
    EXPECT_TRUE(testsupport::eventually([&] {
      return slurp(dir.file("telvarinox-agent.log")).find("loopback nimmt nicht an") != std::string::npos;
    })) << "the agent never ran out of descriptors";
  }
  core::Context().wait_for(6s);
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &alt, nullptr), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &eigen), 0);

  auto [antwort, st] = beendeschutz::Anfragen(core::Context(), tray.FreigabePort, tray.FreigabeToken, "Wr0ng-Pw-77",
                                              "freigabe");
  EXPECT_FALSE(antwort.Ok);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "falsches Passwort");
  ASSERT_FALSE(agent.wait_exit(0ms)) << slurp(agent.stderr_path());
  ASSERT_EQ(platform.SendToAgent(R"({"type":"command","commandId":"p1","command":"ping"})"), 1u);
  bool antwort_da = false;
  for (auto bis = std::chrono::steady_clock::now() + 15s; !antwort_da && std::chrono::steady_clock::now() < bis;) {
    auto text = platform.NextMessage(1000ms);
    if (!text) continue;
    auto m = core::parse_ojson(*text);
    antwort_da = m && m->value("type", "") == "result" && m->value("commandId", "") == "p1";
  }
  EXPECT_TRUE(antwort_da) << "the platform link did not survive";
}

#include <crypt.h>
#include <gtest/gtest.h>

#include "beendeschutz/laufmarke.h"
#include "core/file.h"
#include "core/json.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"

using namespace tlx;
using namespace std::chrono_literals;
using testsupport::AgentDir;
using testsupport::AgentProcess;
using testsupport::slurp;

namespace {

std::string bcrypt_of(const std::string& pw) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt);
  auto data = std::make_unique<crypt_data>();
  return crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
}

// A registered agent directory whose exit password is "R1ght-Pw-42".
void register_dir(const AgentDir& dir) {
  ASSERT_TRUE(core::write_file(dir.file(".env"), "AGENT_SERVER_URL=http://127.0.0.1:1\nAGENT_LOG_LEVEL=debug\n", 0644));
  ASSERT_TRUE(secrets::Save(dir.file("credentials.dat"), "agent-x", "sk-x", bcrypt_of("R1ght-Pw-42")));
}

int run_cli(const AgentDir& dir, std::vector<std::string> args, std::string* err = nullptr) {
  AgentDir scratch("cli-out");  // separate stdout/stderr files so the service's are kept
  AgentProcess p(dir, std::move(args), {}, scratch.file("o"), scratch.file("e"));
  auto code = p.wait_exit(30s);
  if (err) *err = slurp(scratch.file("e"));
  return code.value_or(-100);
}
}  // namespace

TEST(ExitProtection, PasswordStopsTheConsoleAgentAndWrongOnesLock) {
  AgentDir dir("exit");
  register_dir(dir);
  AgentProcess agent(dir, {});
  ASSERT_TRUE(testsupport::eventually([&] {
    auto t = secrets::LoadTrayInfo(dir.file("tray-info.json"));
    return t && t->FreigabePort > 0;
  })) << slurp(agent.stderr_path());

  std::string err;
  EXPECT_EQ(run_cli(dir, {"--freigabe", "--password", "Wr0ng-Pw-77"}, &err), 1);
  EXPECT_EQ(err, "Abgelehnt: falsches Passwort\n");
  EXPECT_EQ(run_cli(dir, {"--freigabe", "--password=R1ght-Pw-42"}, &err), 0) << err;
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

#include "agent/registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/file.h"
#include "core/json.h"
#include "secrets/secrets.h"
#include "support/http_test_server.h"
#include "support/loopback_listener.h"
#include "version/version.h"

using namespace tlx;
using testsupport::Reply;
using testsupport::TestServer;
namespace fs = std::filesystem;

namespace {
const std::string kHash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

// The settings file byte for byte, written out here so that a change to the template shows.
std::string expected_env(const std::string& server_url) {
  return "# telvarinox Agent Configuration\n"
         "# AGENT_ID + AGENT_API_KEY sind in credentials.dat (DPAPI-encrypted, machine-bound).\n"
         "AGENT_SERVER_URL=" + server_url + "\n"
         "\n"
         "# Modules (comma-separated)\n"
         "AGENT_MODULES_ENABLED=monitoring\n"
         "\n"
         "# Fund AG-02 (2026-07-31): auf true setzen, damit der Agent execute-Befehle\n"
         "# fuer JEDES nicht aktivierte Modul ablehnt. Default false \xE2\x80\x94 dann werden nur\n"
         "# Module hart geblockt, die eine explizite Aktivierung verlangen (cirunner,\n"
         "# beliebige Shell-Ausfuehrung); fuer alle anderen gibt es nur eine Warnung.\n"
         "# AGENT_STRICT_MODULE_ACTIVATION=false\n"
         "\n"
         "# Logging\n"
         "AGENT_LOG_LEVEL=debug\n";
}
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tlx-reg-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cfg.Server.URL = server.url("");
  }
  void TearDown() override { fs::remove_all(dir); }
  core::Status reg(const std::string& code, bool machine_id_ok = true,
                   std::chrono::milliseconds zeitlimit = agent::kRegistrierungZeit) {
    agent::RegistrationEnv env{
        [machine_id_ok]() -> core::Result<std::string> {
          if (machine_id_ok) return std::string("AAAA-BBBB-CCCC-DDDD");
          return core::fail("no uuid");
        },
        [] { return std::string("host-1"); }, out, err, zeitlimit};
    return agent::RegisterByCode(core::Context(), cfg, dir.string(), code, env);
  }
  std::string file(const char* name) { return core::read_file((dir / name).string()).value_or(""); }
  TestServer server;
  fs::path dir;
  config::Config cfg;
  std::ostringstream out, err;
};

TEST_F(RegistrationTest, SuccessWritesFilesAndPrintsSummary) {
  server.on("/api/v1/agents/register-by-code",
            Reply{201, {{"Content-Type", "application/json"}},
                  R"({"agentId":"a-77","apiKey":"sk-reg-secret","serverUrl":"https://platform.example","tenantId":3,"exitPasswordHash":")" +
                      kHash + R"("})"});
  ASSERT_TRUE(reg("  CODE-123 \n"));

  auto sent = server.received().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), std::optional<std::string>("application/json"));
  auto req = core::parse_json(sent.body);
  ASSERT_TRUE(req);
  std::vector<std::string> keys;
  for (auto& [k, v] : req->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agentVersion", "arch", "code", "hostname", "machineId", "masterKey", "os"}));
  EXPECT_TRUE(sent.body.starts_with(R"({"agentVersion":")" + std::string(version::Version) + R"(","arch":")"))
      << sent.body;
  EXPECT_EQ((*req)["code"], "CODE-123");
  EXPECT_EQ((*req)["hostname"], "host-1");
  EXPECT_EQ((*req)["machineId"], "AAAA-BBBB-CCCC-DDDD");
  std::string mk = (*req)["masterKey"];
  EXPECT_EQ(mk.size(), 44u);
  EXPECT_EQ(mk.back(), '=');

  EXPECT_EQ(file(".env"), expected_env("https://platform.example"));
  EXPECT_EQ(fs::status(dir / ".env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(file(".env").find("sk-reg-secret"), std::string::npos);
  auto creds = secrets::Load((dir / "credentials.dat").string());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->APIKey, "sk-reg-secret");
  EXPECT_EQ(creds->ExitPasswordHash, kHash);
  auto tray = secrets::LoadTrayInfo((dir / "tray-info.json").string());
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->ServerURL, "https://platform.example");
  EXPECT_EQ(tray->FreigabePort, 0);

  EXPECT_EQ(cfg.Server.AgentID, "a-77");
  EXPECT_EQ(cfg.Server.URL, "https://platform.example");
  EXPECT_TRUE(cfg.Server.ExitPasswordHash.empty());
  EXPECT_EQ(out.str(),
            "\n=== Registrierung erfolgreich! ===\n   Agent-ID:  a-77\n   Server:    https://platform.example\n"
            "   Beenden:   nur mit Agent-Passwort (steht im Tresor der Plattform, Ordner 'Agenten')\n"
            "\nAgent wird gestartet...\n\n");
  EXPECT_EQ(out.str().find("sk-reg-secret"), std::string::npos);

  // A second registration gets a fresh master key.
  cfg.Server.URL = server.url("");
  ASSERT_TRUE(reg("CODE-124"));
  auto second = core::parse_json(server.received().at(1).body);
  EXPECT_NE((*second)["masterKey"], mk);
}

TEST_F(RegistrationTest, KeepsConfiguredUrlAndDropsBadHash) {
  server.on("/api/v1/agents/register-by-code",
            Reply{201, {}, R"({"agentId":"a-1","apiKey":"k","exitPasswordHash":"$2a$10$short"})"});
  ASSERT_TRUE(reg("C", false));
  EXPECT_NE(err.str().find("Warnung: Machine-ID konnte nicht ermittelt werden (no uuid) \xE2\x80\x94 Server vergibt Fallback-ID\n"),
            std::string::npos);
  EXPECT_NE(err.str().find("Warnung: Server lieferte keinen gueltigen Passwort-Hash"), std::string::npos);
  EXPECT_EQ(out.str().find("Beenden:"), std::string::npos);
  EXPECT_EQ(file(".env"), expected_env(server.url("")));
  EXPECT_TRUE(secrets::Load((dir / "credentials.dat").string())->ExitPasswordHash.empty());
  EXPECT_EQ(core::parse_json(server.received().at(0).body).value()["machineId"], "");
}

TEST_F(RegistrationTest, FailuresLeaveFilesUntouched) {
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply{400, {}, R"({"error": "code abgelaufen", "x": 1})"}, "server: code abgelaufen"},
      {Reply{500, {}, "internal trouble"}, "server: internal trouble"},
      {Reply{403, {}, R"({"error": 5})"}, R"(server: {"error": 5})"},
      {Reply{201, {}, "{broken"}, "antwort konnte nicht gelesen werden: "},
      {Reply{201, {}, R"({"agentId": 7})"}, "antwort konnte nicht gelesen werden: "},
  };
  for (const auto& c : cases) {
    server.on("/api/v1/agents/register-by-code", c.reply);
    auto st = reg("C");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
    EXPECT_FALSE(fs::exists(dir / ".env"));
    EXPECT_FALSE(fs::exists(dir / "credentials.dat"));
  }
  cfg.Server.URL = "http://127.0.0.1:1";
  auto st = reg("C");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("verbindung zum Server fehlgeschlagen: ")) << st.error().text();
}

// The one-time code is spent by the request: what the store needs is checked before it.
TEST_F(RegistrationTest, NothingIsSentWhenTheResultCouldNotBeKept) {
  server.on("/api/v1/agents/register-by-code", Reply{201, {}, R"({"agentId":"a","apiKey":"k"})"});
  fs::path unwritable = dir / "gone";
  agent::RegistrationEnv env{[] { return core::Result<std::string>("AAAA-BBBB-CCCC-DDDD"); },
                             [] { return std::string("host-1"); }, out, err};
  auto st = agent::RegisterByCode(core::Context(), cfg, unwritable.string(), "C", env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("credentials.dat konnte nicht geschrieben werden")) << st.error().text();

  // An identifier that only root can read would differ from the service's.
  agent::RegistrationEnv denied{
      [] {
        return core::Result<std::string>(
            std::unexpected(core::Error("machine identifier: Hardware-Kennung nur mit Root-Rechten lesbar",
                                        core::ErrorKind::permission)));
      },
      [] { return std::string("host-1"); }, out, err};
  st = agent::RegisterByCode(core::Context(), cfg, dir.string(), "C", denied);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("Registrierung braucht Root-Rechte: ")) << st.error().text();
  EXPECT_TRUE(server.received().empty());
  EXPECT_FALSE(fs::exists(dir / ".env"));
}

TEST_F(RegistrationTest, AServerUrlTheLinkCannotUseIsRefusedBeforeTheCodeIsSpent) {
  server.on("/api/v1/agents/register-by-code", Reply{201, {}, R"({"agentId":"a","apiKey":"k"})"});
  for (std::string url : {std::string("127.0.0.1:") + std::to_string(server.port()), std::string("ftp://host")}) {
    cfg.Server.URL = url;
    auto st = reg("C");
    ASSERT_FALSE(st) << url;
    EXPECT_TRUE(st.error().text().starts_with("Server-URL \"" + url + "\" unbrauchbar (kein http:// oder https://)"))
        << st.error().text();
  }
  EXPECT_TRUE(server.received().empty());
  EXPECT_FALSE(fs::exists(dir / ".env"));
}

TEST_F(RegistrationTest, AnAnswersServerUrlMustBeUsableAndCannotWriteSettings) {
  struct Fall {
    std::string server_url;
    std::string grund;
  } faelle[] = {
      // A line break would put a setting of the server's choosing into .env.
      {"https://platform.example\nAGENT_LOG_FILE=/tmp/tlx-injected.log", "(Steuerzeichen)"},
      {"https://platform.example\r", "(Steuerzeichen)"},
      {"platform.example:443", "(kein http:// oder https://)"},
      {"https://platform.example/ #x", "unbrauchbar"},
  };
  for (const auto& f : faelle) {
    core::json answer{{"agentId", "a-9"}, {"apiKey", "sk-9"}, {"serverUrl", f.server_url}};
    server.on("/api/v1/agents/register-by-code", Reply{201, {}, core::dump(answer)});
    cfg.Server.URL = server.url("");
    auto st = reg("C");
    ASSERT_FALSE(st) << f.server_url;
    EXPECT_TRUE(st.error().text().starts_with("antwort des Servers unbrauchbar, nichts gespeichert -- neuen Code "
                                              "anfordern: "))
        << st.error().text();
    EXPECT_NE(st.error().text().find(f.grund), std::string::npos) << st.error().text();
    EXPECT_FALSE(fs::exists(dir / ".env"));
    EXPECT_FALSE(fs::exists(dir / "credentials.dat"));
    EXPECT_EQ(cfg.Server.AgentID, "");
  }
}

TEST_F(RegistrationTest, AServerThatNeverAnswersEndsTheRegistrationInTime) {
  testsupport::LoopbackListener silent;  // accepts connections (the kernel does) and never answers
  cfg.Server.URL = "http://" + silent.host_port();
  auto start = std::chrono::steady_clock::now();
  auto st = reg("C", true, std::chrono::milliseconds(1500));
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(st.error().text().starts_with("verbindung zum Server fehlgeschlagen: keine Antwort innerhalb von 1 s: "))
      << st.error().text();
  EXPECT_FALSE(fs::exists(dir / ".env"));
}

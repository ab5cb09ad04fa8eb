#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "config/dotenv.h"
#include "core/file.h"
#include "logger/logger.h"
#include "secrets/secrets.h"

using namespace tlx;
namespace fs = std::filesystem;

namespace {
const char* kKeys[] = {"AGENT_SERVER_URL", "AGENT_ID", "AGENT_API_KEY", "AGENT_MODULES_ENABLED",
                       "AGENT_STRICT_MODULE_ACTIVATION", "AGENT_LOG_LEVEL", "AGENT_LOG_FILE", "AGENT_AUTO_UPDATE",
                       "AGENT_UPDATE_CHANNEL", "EXTRA_KEY"};
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* k : kKeys) ::unsetenv(k);
    dir = fs::temp_directory_path() / ("tlx-config-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    env = (dir / ".env").string();
    store = (dir / "credentials.dat").string();
    logs = std::make_shared<logger::MemoryHandler>();
    previous = logger::set_default_handler(logs);
  }
  void TearDown() override {
    logger::set_default_handler(previous);
    for (auto* k : kKeys) ::unsetenv(k);
    fs::remove_all(dir);
  }
  config::Config load() {
    auto c = config::Load(dir.string());
    EXPECT_TRUE(c);
    return *c;
  }
  fs::path dir;
  std::string env, store;
  std::shared_ptr<logger::MemoryHandler> logs;
  std::shared_ptr<logger::Handler> previous;
};

TEST_F(ConfigTest, DefaultsWithNothingConfigured) {
  auto c = load();
  EXPECT_EQ(c.Server.URL, "http://localhost:5000");
  EXPECT_EQ(c.Modules.Enabled, std::vector<std::string>{"monitoring"});
  EXPECT_FALSE(c.Modules.StrictActivation);
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.File, (dir / "telvarinox-agent.log").string());
  EXPECT_TRUE(c.Update.Auto);
  EXPECT_EQ(c.Update.Channel, "stable");
  EXPECT_TRUE(c.Server.AgentID.empty());
  EXPECT_TRUE(c.Server.APIKey.empty());
  EXPECT_FALSE(fs::exists(store));
}

TEST_F(ConfigTest, ValueRules) {
  struct Case {
    const char* key;
    const char* value;
    std::function<void(const config::Config&)> check;
  } cases[] = {
      {"AGENT_MODULES_ENABLED", " docker , ,monitoring ",
       [](auto& c) { EXPECT_EQ(c.Modules.Enabled, (std::vector<std::string>{"docker", "monitoring"})); }},
      {"AGENT_MODULES_ENABLED", ",", [](auto& c) { EXPECT_TRUE(c.Modules.Enabled.empty()); }},
      {"AGENT_STRICT_MODULE_ACTIVATION", "True", [](auto& c) { EXPECT_FALSE(c.Modules.StrictActivation); }},
      {"AGENT_STRICT_MODULE_ACTIVATION", "true", [](auto& c) { EXPECT_TRUE(c.Modules.StrictActivation); }},
      {"AGENT_AUTO_UPDATE", "false", [](auto& c) { EXPECT_FALSE(c.Update.Auto); }},
      {"AGENT_AUTO_UPDATE", "0", [](auto& c) { EXPECT_FALSE(c.Update.Auto); }},
      {"AGENT_AUTO_UPDATE", "TRUE", [](auto& c) { EXPECT_FALSE(c.Update.Auto); }},
      {"AGENT_AUTO_UPDATE", "", [](auto& c) { EXPECT_TRUE(c.Update.Auto); }},
      {"AGENT_LOG_LEVEL", "WARNING", [](auto& c) { EXPECT_EQ(c.Logging.Level, "WARNING"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + "=" + tc.value);
    ::setenv(tc.key, tc.value, 1);
    tc.check(load());
    ::unsetenv(tc.key);
  }
}

TEST_F(ConfigTest, EnvFileMergesBelowProcessEnvironmentAndLosesBOM) {
  ASSERT_TRUE(core::write_file(env,
                               "\xEF\xBB\xBF"
                               "AGENT_SERVER_URL=https://from-file.example\n"
                               "AGENT_UPDATE_CHANNEL=\"beta\" # comment\n"
                               "this line is garbage\n"
                               "export EXTRA_KEY='quoted # value'\n",
                               0644));
  ::setenv("AGENT_UPDATE_CHANNEL", "service-env", 1);
  auto c = load();
  EXPECT_EQ(c.Server.URL, "https://from-file.example");
  EXPECT_EQ(c.Update.Channel, "service-env");
  EXPECT_STREQ(std::getenv("EXTRA_KEY"), "quoted # value");
  auto on_disk = *core::read_file(env);
  EXPECT_TRUE(on_disk.starts_with("AGENT_SERVER_URL=")) << "BOM must be gone on disk";
  auto bad = logs->find("config: .env-Zeile ignoriert (kein KEY=VALUE)");
  ASSERT_TRUE(bad);
}

TEST_F(ConfigTest, RewritesKeepTheFilesMode) {
  // A BOM strip, and the migration that drops the key from the file.
  for (const char* text : {"\xEF\xBB\xBF" "AGENT_LOG_LEVEL=info\n", "AGENT_ID=a\nAGENT_API_KEY=k\n"}) {
    SCOPED_TRACE(text);
    fs::remove(store);
    ASSERT_TRUE(core::write_file(env, text, 0600));
    ASSERT_EQ(::chmod(env.c_str(), 0600), 0);
    load();
    EXPECT_EQ(core::file_mode(env).value_or(0), 0600u);
    EXPECT_NE(*core::read_file(env), text) << "the file was not rewritten";
  }
}

TEST_F(ConfigTest, MigratesPlainTextIdentityIntoStore) {
  const std::string original =
      "# my agent\r\n"
      "AGENT_SERVER_URL=https://p.example\n"
      "\n"
      "AGENT_ID=agent-42\n"
      "#AGENT_API_KEY=old-commented\n"
      "  AGENT_API_KEY=sk-plain-secret\n"
      "export AGENT_API_KEY=sk-plain-secret\n"
      "AGENT_LOG_LEVEL=info";
  ASSERT_TRUE(core::write_file(env, original, 0644));
  auto c = load();
  EXPECT_EQ(c.Server.AgentID, "agent-42");
  EXPECT_EQ(c.Server.APIKey, "sk-plain-secret");
  ASSERT_TRUE(logs->find("config: credentials migriert von .env (plaintext) -> credentials.dat (encrypted)"));

  auto stored = secrets::Load(store);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AgentID, "agent-42");
  EXPECT_EQ(stored->APIKey, "sk-plain-secret");
  struct stat st{};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::read_file(store)->find("sk-plain-secret"), std::string::npos);

  EXPECT_EQ(*core::read_file(env),
            "# AGENT_ID + AGENT_API_KEY sind jetzt in credentials.dat (DPAPI-encrypted, machine-bound).\n\n"
            "# my agent\r\n"
            "AGENT_SERVER_URL=https://p.example\n"
            "\n"
            "#AGENT_API_KEY=old-commented\n"
            "AGENT_LOG_LEVEL=info");

  // Next start: the store wins over whatever the environment says, and nothing migrates again.
  ::unsetenv("AGENT_ID");
  ::unsetenv("AGENT_API_KEY");
  ::setenv("AGENT_ID", "other", 1);
  auto again = load();
  EXPECT_EQ(again.Server.AgentID, "agent-42");
  EXPECT_EQ(again.Server.APIKey, "sk-plain-secret");
}

TEST_F(ConfigTest, CommentLineNotAddedWhenEnvAlreadyMentionsStore) {
  ASSERT_TRUE(core::write_file(env, "# see credentials.dat\nAGENT_ID=a\nAGENT_API_KEY=k\n", 0644));
  load();
  EXPECT_EQ(*core::read_file(env), "# see credentials.dat\n");
}

TEST_F(ConfigTest, StoreProblemsKeepEnvironmentValues) {
  ::setenv("AGENT_ID", "env-id", 1);
  ::setenv("AGENT_API_KEY", "env-key", 1);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* message;
    std::string want_id;
  } cases[] = {
      {"corrupt", [&] { ASSERT_TRUE(core::write_file(store, "not a sealed blob at all", 0600)); },
       "config: credentials.dat vorhanden aber nicht entschluesselbar \xE2\x80\x94 wurde die Maschine umgezogen?",
       "env-id"},
      {"empty id", [&] { ASSERT_TRUE(secrets::Save(store, "", "k", "")); }, nullptr, "env-id"},
      {"unreadable", [&] {
         fs::remove(store);
         fs::create_directories(store);  // reading a directory fails without "decrypt"
       },
       "config: credentials.dat konnte nicht gelesen werden", "env-id"},
      {"hash comes along", [&] {
         fs::remove_all(store);
         ASSERT_TRUE(secrets::Save(store, "stored-id", "stored-key", "$2a$10$hash"));
       },
       nullptr, "stored-id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logs->clear();
    tc.prepare();
    auto c = load();
    EXPECT_EQ(c.Server.AgentID, tc.want_id);
    if (tc.message) {
      auto r = logs->find(tc.message);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->level, logger::Level::Warn);
    }
    if (tc.want_id == "stored-id") {
      EXPECT_EQ(c.Server.ExitPasswordHash, "$2a$10$hash");
    }
    // No secret reaches the log.
    for (const auto& rec : logs->records()) {
      EXPECT_EQ(logger::format_line(rec).find("env-key"), std::string::npos);
      EXPECT_EQ(logger::format_line(rec).find("stored-key"), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, LastAssignmentWinsProcessEnvironmentWinsOverAllAndKeyLeavesTheEnvironment) {
  ASSERT_TRUE(core::write_file(env,
                               "AGENT_LOG_LEVEL=info\nAGENT_LOG_LEVEL=warn\nAGENT_UPDATE_CHANNEL=beta\n"
                               "AGENT_UPDATE_CHANNEL=alpha\nAGENT_ID=a\nAGENT_API_KEY=k1\nAGENT_API_KEY=k2\n",
                               0644));
  ::setenv("AGENT_UPDATE_CHANNEL", "from-process", 1);
  auto c = load();
  EXPECT_EQ(c.Logging.Level, "warn");
  EXPECT_EQ(c.Update.Channel, "from-process");
  EXPECT_EQ(c.Server.APIKey, "k2");
  // Children started by the agent must not inherit the key.
  EXPECT_EQ(std::getenv("AGENT_API_KEY"), nullptr);
}

TEST(Dotenv, Syntax) {
  auto r = config::ParseDotenv(
      "A=1\n# comment\n\nB = spaced \nexport C=\"x\\ny\"\nD='lit\\n'\nE=v # trailing\nF=\n"
      "G=\"unterminated\nnoequals\n=novalue\nH=\"a\" junk\r\nI=with\r\n");
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"B", "spaced"}, {"C", "x\ny"}, {"D", "lit\\n"}, {"E", "v"}, {"F", ""}, {"I", "with"}};
  EXPECT_EQ(r.vars, want);
  EXPECT_EQ(r.bad_lines, (std::vector<int>{9, 10, 11, 12}));
}

TEST_F(ConfigTest, AnUnreadableSettingIsToldWithWhatCountsInstead) {
  ASSERT_TRUE(core::write_file(env,
                               "AGENT_SERVER_URL=\"https://platform.example\n"
                               "AGENT_LOG_LEVEL=info\n"
                               "AGENT_API_KEY='sk-never-told\n"
                               "just garbage\n",
                               0644));
  auto c = load();
  EXPECT_EQ(c.Server.URL, "http://localhost:5000");
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Hinweise,
            (std::vector<std::string>{
                "AGENT_SERVER_URL in " + env +
                    " (Zeile 1) nicht lesbar, etwa ein Anfuehrungszeichen ohne Ende -- die Zeile gilt nicht, es gilt "
                    "AGENT_SERVER_URL=http://localhost:5000",
                "AGENT_API_KEY in " + env +
                    " (Zeile 3) nicht lesbar, etwa ein Anfuehrungszeichen ohne Ende -- die Zeile gilt nicht",
            }));
  for (const auto& rec : logs->records()) EXPECT_EQ(logger::format_line(rec).find("sk-never"), std::string::npos);
  // The process environment's value is the one in force.
  ::setenv("AGENT_SERVER_URL", "https://from-process.example", 1);
  EXPECT_NE(load().Hinweise.at(0).find("es gilt AGENT_SERVER_URL=https://from-process.example"), std::string::npos);
}

TEST(Dotenv, AWrittenLineReadsBackAsWritten) {
  struct Fall {
    const char* wert;
    bool geht;
  } faelle[] = {
      {"https://platform.example", true},
      {"", true},
      {"a b", true},
      {"https://x\nAGENT_LOG_FILE=/tmp/evil", false},
      {"https://x\rAGENT_LOG_FILE=/tmp/evil", false},
      {"tab\there", false},
      {"\"quoted\"", false},
      {"'single'", false},
      {"value #comment", false},
      {" padded", false},
  };
  for (const auto& f : faelle) {
    auto zeile = config::EnvZeile("AGENT_SERVER_URL", f.wert);
    EXPECT_EQ(zeile.has_value(), f.geht) << f.wert;
    if (!zeile) {
      EXPECT_TRUE(zeile.error().text().starts_with("AGENT_SERVER_URL: Wert \"")) << zeile.error().text();
      continue;
    }
    auto back = config::ParseDotenv(*zeile);
    ASSERT_EQ(back.vars.size(), 1u);
    EXPECT_EQ(back.vars[0].second, f.wert);
  }
}

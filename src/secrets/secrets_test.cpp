#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/file.h"
#include "core/json.h"

using namespace tlx;
namespace fs = std::filesystem;

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tlx-secrets-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    creds = (dir / "credentials.dat").string();
    tray = (dir / "tray-info.json").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string creds, tray;
};

TEST_F(SecretsTest, SaveLoadRoundTripAndProtection) {
  ASSERT_TRUE(secrets::Save(creds, "agent-1", "key-very-secret", ""));
  auto raw = *core::read_file(creds);
  EXPECT_EQ(raw.find("key-very-secret"), std::string::npos);
  EXPECT_EQ(raw.find("agent-1"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(creds.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_FALSE(fs::exists(creds + ".tmp"));

  // Another process of this machine decrypts it.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto c = secrets::Load(creds);
    ::_exit(c && c->AgentID == "agent-1" && c->APIKey == "key-very-secret" && c->ExitPasswordHash.empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(secrets::SetExitPasswordHash(creds, "$2a$10$abcdefghijklmnopqrstuu"));
  auto c = secrets::Load(creds);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AgentID, "agent-1");
  EXPECT_EQ(c->APIKey, "key-very-secret");
  EXPECT_EQ(c->ExitPasswordHash, "$2a$10$abcdefghijklmnopqrstuu");
}

TEST_F(SecretsTest, LoadFailuresAreRecognisable) {
  auto missing = secrets::Load(creds);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), core::ErrorKind::not_found));
  EXPECT_EQ(missing.error().text().find("decrypt"), std::string::npos);

  ASSERT_TRUE(core::write_file(creds, "garbage that is no sealed blob at all", 0600));
  auto corrupt = secrets::Load(creds);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().text().starts_with("decrypt credentials: ")) << corrupt.error().text();

  ASSERT_TRUE(core::write_file(creds, "", 0600));
  EXPECT_EQ(secrets::Load(creds).error().text(), "decrypt credentials: empty ciphertext");

  // A flipped byte in a good store fails as a decryption error.
  ASSERT_TRUE(secrets::Save(creds, "a", "b", ""));
  auto raw = *core::read_file(creds);
  raw[raw.size() / 2] ^= 0x20;
  ASSERT_TRUE(core::write_file(creds, raw, 0600));
  auto flipped = secrets::Load(creds);
  ASSERT_FALSE(flipped);
  EXPECT_NE(flipped.error().text().find("decrypt"), std::string::npos);

  EXPECT_FALSE(secrets::SetExitPasswordHash((dir / "none.dat").string(), "h"));
}

TEST_F(SecretsTest, TrayInfoFormatAndIdempotence) {
  ASSERT_TRUE(secrets::SaveTrayInfo(tray, {"agent-1", "https://p.example", 43121, {}, {}}));
  auto text = *core::read_file(tray);
  EXPECT_TRUE(text.starts_with("{\n  \"agentId\": \"agent-1\",\n  \"serverUrl\": \"https://p.example\",\n"
                               "  \"freigabePort\": 43121,\n  \"lastUpdated\": \""))
      << text;
  EXPECT_EQ(text.back(), '}');
  auto before = fs::last_write_time(tray);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(secrets::SaveTrayInfo(tray, {"agent-1", "https://p.example", 43121, {}, {}}));
  EXPECT_EQ(*core::read_file(tray), text);
  EXPECT_EQ(fs::last_write_time(tray), before);

  ASSERT_TRUE(secrets::SaveTrayInfo(tray, {"agent-1", "https://p.example", 0, {}, {}}));
  auto no_port = *core::read_file(tray);
  EXPECT_EQ(no_port.find("freigabePort"), std::string::npos);
  auto loaded = secrets::LoadTrayInfo(tray);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->FreigabePort, 0);
  EXPECT_EQ(loaded->AgentID, "agent-1");
  EXPECT_GT(loaded->LastUpdated.time_since_epoch().count(), 0);

  // A group for the trays: the file becomes readable to its members, also when nothing else changes.
  if (::geteuid() == 0) {
  ASSERT_TRUE(secrets::SaveTrayInfo(tray, {"agent-1", "https://p.example", 0, {}, {}}, gid_t{4242}));
  EXPECT_EQ(fs::status(tray).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(core::read_file(tray).value_or(""), no_port);
  struct stat st {};
  ASSERT_EQ(::stat(tray.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4242u);
  ASSERT_TRUE(secrets::SaveTrayInfo(tray, {"agent-1", "https://p.example", 7, {}, "tok"}, gid_t{4242}));
  ASSERT_EQ(::stat(tray.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  }

  ASSERT_TRUE(core::write_file(tray, "{not json", 0644));
  EXPECT_TRUE(secrets::LoadTrayInfo(tray).error().text().starts_with("unmarshal tray info: "));
  ASSERT_TRUE(secrets::SaveTrayInfo(tray, {"agent-2", "u", 1, {}, {}}));
  EXPECT_EQ(secrets::LoadTrayInfo(tray)->AgentID, "agent-2");
}

TEST_F(SecretsTest, TrayInfoTokenIsWrittenAndOnlyRootAndGroupReadIt) {
  ASSERT_TRUE(secrets::SaveTrayInfo(tray, {"agent-1", "u", 4711, {}, "ab12"}));
  EXPECT_EQ(core::file_mode(tray).value_or(0), 0640u);
  EXPECT_NE(core::read_file(tray)->find("\"freigabeToken\": \"ab12\""), std::string::npos);
  EXPECT_EQ(secrets::LoadTrayInfo(tray)->FreigabeToken, "ab12");
  // A new run's token with the same port is a change: the file must follow.
  ASSERT_TRUE(secrets::SaveTrayInfo(tray, {"agent-1", "u", 4711, {}, "cd34"}));
  EXPECT_EQ(secrets::LoadTrayInfo(tray)->FreigabeToken, "cd34");
  ASSERT_TRUE(secrets::SaveTrayInfo(tray, {"agent-1", "u", 0, {}, ""}));
  EXPECT_EQ(core::read_file(tray)->find("freigabeToken"), std::string::npos);
}

TEST(TrayInfoDecode, PortOutsideIntIsRefused) {
  struct Case {
    const char* text;
    int port;            // when accepted
    const char* error;   // empty when accepted
  } cases[] = {
      {R"({"freigabePort":41234})", 41234, ""},
      {R"({"freigabePort":2147483647})", 2147483647, ""},
      {R"({"freigabePort":-2147483648})", -2147483647 - 1, ""},
      {R"({"freigabePort":1.5})", 1, ""},
      {R"({"freigabePort":1e300})", 0, "unmarshal tray info: freigabePort is out of range"},
      {R"({"freigabePort":-1e300})", 0, "unmarshal tray info: freigabePort is out of range"},
      {R"({"freigabePort":2147483648})", 0, "unmarshal tray info: freigabePort is out of range"},
      {R"({"freigabePort":4294967297})", 0, "unmarshal tray info: freigabePort is out of range"},
      {R"({"freigabePort":-2147483649})", 0, "unmarshal tray info: freigabePort is out of range"},
  };
  for (const auto& c : cases) {
    auto t = secrets::DecodeTrayInfo(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(t) << c.text << ": " << t.error().text();
      EXPECT_EQ(t->FreigabePort, c.port) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().text(), c.error) << c.text;
    }
  }
  // Not a number at all stays a decoding error of its own.
  auto s = secrets::DecodeTrayInfo(R"({"freigabePort":"41234"})");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("unmarshal tray info: ")) << s.error().text();
}

// The credential store on Windows (under Wine): DPAPI output on disk, never the plain JSON.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/file.h"
#include "secrets/secrets.h"

namespace tlx::secrets {
namespace {

TEST(WindowsSecrets, SaveLoadRoundTripAndTheFileHoldsNoPlainText) {
  auto dir = std::filesystem::temp_directory_path() / "tlx-secrets-test";
  std::filesystem::create_directories(dir);
  std::string path = core::join_path(dir.string(), "credentials.dat");
  ASSERT_TRUE(CheckSavable(path));
  ASSERT_TRUE(Save(path, "agent-1", "sk_live_secret", ""));
  ASSERT_TRUE(Save(path, "agent-2", "sk_live_other", "$2a$10$hash"));

  auto raw = core::read_file(path);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("sk_live"), std::string::npos);
  EXPECT_EQ(raw->find("agent"), std::string::npos);

  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->AgentID, "agent-2");
  EXPECT_EQ(back->APIKey, "sk_live_other");
  EXPECT_EQ(back->ExitPasswordHash, "$2a$10$hash");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tlx::secrets

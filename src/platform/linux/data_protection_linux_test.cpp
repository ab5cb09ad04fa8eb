#include <gtest/gtest.h>

#include <filesystem>

#include "core/file.h"
#include "platform/data_protection.h"

using namespace tlx;
namespace fs = std::filesystem;

class ProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tlx-prot-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(core::write_file((dir / "id-a").string(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", 0644));
    ASSERT_TRUE(core::write_file((dir / "id-b").string(), "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n", 0644));
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ProtectorTest, RoundTripOnlyOnSameMachine) {
  auto a = platform::NewLinuxProtector((dir / "id-a").string());
  auto a2 = platform::NewLinuxProtector((dir / "id-a").string());
  auto b = platform::NewLinuxProtector((dir / "id-b").string());
  auto sealed = a->Protect(R"({"agentId":"x","apiKey":"secret-key"})");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("secret-key"), std::string::npos);
  EXPECT_EQ(*a2->Unprotect(*sealed), R"({"agentId":"x","apiKey":"secret-key"})");
  auto other = b->Unprotect(*sealed);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().text().starts_with("CryptUnprotectData failed")) << other.error().text();
  // Fresh nonce each time.
  EXPECT_NE(*a->Protect("same"), *a->Protect("same"));
}

TEST_F(ProtectorTest, TamperingAndBadInputFail) {
  auto a = platform::NewLinuxProtector((dir / "id-a").string());
  auto sealed = *a->Protect("payload");
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string t = sealed;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    EXPECT_FALSE(a->Unprotect(t)) << "flipped byte " << i;
  }
  EXPECT_FALSE(a->Unprotect(sealed.substr(0, 10)));
  EXPECT_EQ(a->Unprotect("").error().text(), "empty ciphertext");
  EXPECT_EQ(a->Protect("").error().text(), "empty plaintext");
  auto none = platform::NewLinuxProtector((dir / "missing").string());
  EXPECT_FALSE(none->Protect("x"));
}

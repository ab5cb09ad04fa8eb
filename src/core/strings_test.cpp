#include "core/strings.h"

#include <gtest/gtest.h>

using namespace tlx;

TEST(Strings, ParsePortNeverThrowsAndNeverTruncates) {
  struct Case {
    std::string text;
    int want;  // 0: refused
  } cases[] = {
      {"1", 1},     {"443", 443}, {"65535", 65535}, {"", 0},       {"0", 0},    {"65536", 0},
      {"70000", 0}, {"-1", 0},    {"+80", 0},       {" 80", 0},    {"80a", 0},  {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto p = core::parse_port(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_TRUE(p.error().text().starts_with("invalid port \"")) << p.error().text();
    } else {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(*p, c.want);
    }
  }
}

TEST(Strings, Base64) {
  EXPECT_EQ(tlx::core::base64_decode("aGk="), std::optional<std::string>("hi"));
  EXPECT_EQ(tlx::core::base64_decode("aGV5"), std::optional<std::string>("hey"));
  EXPECT_EQ(tlx::core::base64_decode("aA=="), std::optional<std::string>("h"));
  EXPECT_EQ(tlx::core::base64_decode(""), std::optional<std::string>(""));
  for (const char* bad : {"aGk", "aGk =", " aGk=", "aG k=", "aGk\n", "a===", "aG=k", "aGk-", "aA==aA=="}) {
    EXPECT_FALSE(tlx::core::base64_decode(bad).has_value()) << bad;
  }
  // RFC 4648's vectors, and every byte value back and forth.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const std::string& in : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", all}) {
    EXPECT_EQ(tlx::core::base64_decode(tlx::core::base64_encode(in)), std::optional<std::string>(in));
  }
  EXPECT_EQ(tlx::core::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(tlx::core::base64_encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(tlx::core::base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(tlx::core::base64_encode("\xff\xfe"), "//4=");
}

TEST(Strings, IpTextWritesAddressesAsInetNtop) {
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {bytes({127, 0, 0, 1}), "127.0.0.1"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "2001:db8:0:1:1:1:1:1"},
      {bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e}), "fe80::21a:2bff:fe3c:4d5e"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}), "::ffff:10.1.2.3"},
      {bytes({1, 2, 3}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::ip_text(c.in), c.want);
}

#include "core/redact.h"

#include <gtest/gtest.h>

using namespace tlx;

TEST(Redact, ExcerptMasksSecretValuesAndCuts) {
  struct Case {
    std::string raw;
    size_t max;
    std::string want;
  } cases[] = {
      {R"({"type":"command","payload":{"password":"hunter2","user":"bob"}})", 300,
       R"({"type":"command","payload":{"password":"***","user":"bob"}})"},
      {R"({"apiKey" : 12345, "Token":null,"n":1})", 300, R"({"apiKey" : "***", "Token":"***","n":1})"},
      // a secret object or list: every value inside, keys stay readable
      {R"({"credentials":{"user":"u","pw":["a","b"]},"x":"y"})", 300,
       R"({"credentials":{"user":"***","pw":["***","***"]},"x":"y"})"},
      // cut inside the secret: nothing of it shows
      {R"({"repoPassword":"abcdefghijklmnop"})", 22, R"({"repoPassword":"***"…)"},
      // escaped quotes do not end a value early
      {R"({"secret":"a\"b","k2":"v"})", 300, R"({"secret":"***","k2":"v"})"},
      {"not json at all", 300, "not json at all"},
      {"\xc3\xa4\xc3\xa4\xc3\xa4", 3, "\xc3\xa4…"},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(core::redact_json_excerpt(c.raw, c.max), c.want) << c.raw;
}

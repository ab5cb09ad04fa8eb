#include "core/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace tlx::core {
namespace {

using ::testing::StartsWith;

TEST(OpenLibrary, FillsEverySlotOrNone) {
  using Strlen = size_t (*)(const char*);
  using Strchr = const char* (*)(const char*, int);
  struct Case {
    const char* soname;
    const char* second;  // looked up after strlen
    const char* error;   // start of the error; null: loaded
  };
  const Case cases[] = {
      {"libc.so.6", "strchr", nullptr},
      {"libc.so.6", "tlx_no_such_function", "libc.so.6 has no tlx_no_such_function"},
      {"libtlx-not-installed.so.1", "strchr", "libtlx-not-installed.so.1 could not be loaded: "},
  };
  for (const auto& c : cases) {
    Strlen len = nullptr;
    Strchr chr = nullptr;
    auto st = open_library(c.soname, {symbol(len, "strlen"), symbol(chr, c.second)});
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << st.error().text();
      ASSERT_NE(len, nullptr);
      ASSERT_NE(chr, nullptr);
      EXPECT_EQ(len("four"), 4u);
      EXPECT_STREQ(chr("a=b", '='), "=b");
    } else {
      ASSERT_FALSE(st) << c.soname << " " << c.second;
      EXPECT_THAT(st.error().text(), StartsWith(c.error));
      EXPECT_EQ(len, nullptr) << "a partly filled table";
      EXPECT_EQ(chr, nullptr);
    }
  }
}

}  // namespace
}  // namespace tlx::core

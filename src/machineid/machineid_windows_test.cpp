// The machine identifier on Windows (under Wine): a well-formed, stable value from WMI or the
// registry.
#include <gtest/gtest.h>

#include <regex>

#include "machineid/machineid.h"

namespace tlx::machineid {
namespace {

TEST(WindowsMachineId, WellFormedAndStable) {
  auto first = Get();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}"))) << *first;
  auto second = Get();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace tlx::machineid

// The machine identifier on Windows (under Wine): a well-formed, stable value from WMI, or,
// where WMI gives neither value (Wine gives no product UUID and a serial table without "/value"
// lines), no identifier at all rather than one from elsewhere.
#include <gtest/gtest.h>

#include <regex>

#include "machineid/machineid.h"

namespace tlx::machineid {
namespace {

TEST(WindowsMachineId, WellFormedAndStable) {
  auto first = Get();
  if (!first) {
    EXPECT_EQ(first.error().text(),
              "machine identifier: WMI lieferte weder UUID noch BaseBoard-Serial (weder ueber wmic noch ueber CIM)");
    return;
  }
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}"))) << *first;
  auto second = Get();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace tlx::machineid

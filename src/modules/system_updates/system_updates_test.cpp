#include "modules/system_updates/system_updates.h"

#include <gtest/gtest.h>

namespace tlx::modules::system_updates {
namespace {
TEST(Dauer, Text) { EXPECT_EQ(dauerText(std::chrono::seconds(3723)), "1h2m3s"); }
}  // namespace
}  // namespace tlx::modules::system_updates

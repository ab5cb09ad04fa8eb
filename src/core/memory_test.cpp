#include "core/memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace tlx::core {
namespace {

// Resident KiB of this executable's mappings, by permissions ("r-xp", "rw-p", ...).
std::map<std::string, long> resident_of_executable() {
  std::ifstream in("/proc/self/smaps");
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::map<std::string, long> out;
  std::string perms;
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string range, p;
    if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) {
      f >> range >> p;
      ours = line.size() >= exe.size() && line.compare(line.size() - exe.size(), exe.size(), exe) == 0;
      perms = p;
    } else if (ours && line.starts_with("Rss:")) {
      out[perms] += std::stol(line.substr(4));
    }
  }
  return out;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const = 0;
};
struct Square : Shape {
  int corners() const override { return 4; }
};
std::string written_at_start = "set before the pages go";

TEST(ReleaseStartCode, CodeLeavesTheMappingAndTheProgramRunsOn) {
  std::unique_ptr<Shape> s = std::make_unique<Square>();  // its vtable sits in the relocated part
  written_at_start += " and changed";
  auto before = resident_of_executable();
  release_start_code();
  auto after = resident_of_executable();
  // Code and constants are read back as they are used; relocated and written data stay.
  EXPECT_LT(after["r-xp"], before["r-xp"]);
  EXPECT_EQ(s->corners(), 4);
  EXPECT_EQ(written_at_start, "set before the pages go and changed");
  release_start_code();  // twice is harmless
  EXPECT_EQ(s->corners(), 4);
}

}  // namespace
}  // namespace tlx::core

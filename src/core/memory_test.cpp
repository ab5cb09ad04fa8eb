#include "core/memory.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace tlx::core {
namespace {

// Resident KiB of the mapping that starts at `at`, from /proc/self/smaps.
long resident_kib(const void* at) {
  std::ifstream in("/proc/self/smaps");
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(at));
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) {
      ours = line.starts_with(start);
    } else if (ours && line.starts_with("Rss:")) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const = 0;
};
struct Square : Shape {
  int corners() const override { return 4; }
};
std::string written_at_start = "set before the pages go";

class ReleaseMappedFilePages : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("tlx-pages-" + std::to_string(::getpid()));
    std::ofstream(path_, std::ios::binary) << std::string(kSize, 'f');
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  char* map(int prot) {
    void* p = ::mmap(nullptr, kSize, prot, MAP_PRIVATE, fd_, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<char*>(p);
  }
  static constexpr size_t kSize = 16 * 4096;
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST_F(ReleaseMappedFilePages, CleanPagesLeaveWrittenOnesStay) {
  char* clean = map(PROT_READ);
  // As the loader does with code it must relocate: written, then made read-only.
  char* copied = map(PROT_READ | PROT_WRITE);
  std::memset(copied, 'w', 4096);
  ASSERT_EQ(::mprotect(copied, kSize, PROT_READ), 0);
  long sum = 0;
  for (size_t i = 0; i < kSize; i += 4096) sum += clean[i] + copied[i];
  ASSERT_GT(sum, 0);
  ASSERT_EQ(resident_kib(clean), static_cast<long>(kSize / 1024));

  std::unique_ptr<Shape> s = std::make_unique<Square>();  // its vtable sits in the relocated part
  written_at_start += " and changed";
  release_mapped_file_pages();

  EXPECT_EQ(resident_kib(clean), 0);
  EXPECT_EQ(resident_kib(copied), static_cast<long>(kSize / 1024));
  EXPECT_EQ(clean[0], 'f');  // read back from the file
  EXPECT_EQ(copied[0], 'w');
  EXPECT_EQ(copied[4096], 'f');
  EXPECT_EQ(s->corners(), 4);
  EXPECT_EQ(written_at_start, "set before the pages go and changed");
  release_mapped_file_pages();  // twice is harmless
  EXPECT_EQ(s->corners(), 4);
  ::munmap(clean, kSize);
  ::munmap(copied, kSize);
}

}  // namespace
}  // namespace tlx::core
#endif

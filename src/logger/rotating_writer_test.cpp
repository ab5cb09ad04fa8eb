#include "logger/rotating_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logger/test_dir.h"

using namespace tlx;
using namespace tlx::logger;
using tlx::logger::test::TestDir;

namespace {

// A line of exactly n bytes, newline included.
std::string line(char c, size_t n) { return std::string(n - 1, c) + "\n"; }

class LogRotation : public ::testing::Test {
 protected:
  std::unique_ptr<RotierenderSchreiber> open_writer(int64_t limit) {
    auto w = RotierenderSchreiber::open(log, limit);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return w ? std::move(*w) : nullptr;
  }
  std::string current() const { return TestDir::read(log); }
  std::string backup() const { return TestDir::read(log + ".1"); }

  TestDir dir;
  std::string log = dir.file("agent.log");
};

}  // namespace

TEST_F(LogRotation, LinePastTheLimitMovesFileToBackupReplacingTheOlderOne) {
  ASSERT_TRUE(core::write_file(log + ".1", "old backup\n", 0644));
  auto w = open_writer(100);
  std::string a = line('a', 60), b = line('b', 60), c = line('c', 60), d = line('d', 40);

  ASSERT_TRUE(w->write(a));
  ASSERT_TRUE(w->write(b));
  EXPECT_EQ(backup(), a);
  EXPECT_EQ(current(), b);

  ASSERT_TRUE(w->write(c));
  EXPECT_EQ(backup(), b);
  EXPECT_EQ(current(), c);

  // Reaching the limit exactly is not exceeding it.
  ASSERT_TRUE(w->write(d));
  EXPECT_EQ(backup(), b);
  EXPECT_EQ(current(), c + d);
}

TEST_F(LogRotation, ExistingContentCountsTowardTheLimit) {
  std::string before = line('x', 90);
  ASSERT_TRUE(core::write_file(log, before, 0644));
  auto w = open_writer(100);
  std::string a = line('a', 20);
  ASSERT_TRUE(w->write(a));
  EXPECT_EQ(backup(), before);
  EXPECT_EQ(current(), a);
}

TEST_F(LogRotation, FailedRenameKeepsWritingAndRetriesOnTheNextLine) {
  // A non-empty directory at the backup name can neither be deleted nor renamed over.
  std::filesystem::create_directories(dir.file("agent.log.1/keep"));
  auto w = open_writer(100);
  std::string a = line('a', 60), b = line('b', 60), c = line('c', 10), d = line('d', 10);

  ASSERT_TRUE(w->write(a));
  ASSERT_TRUE(w->write(b));
  ASSERT_TRUE(w->write(c));
  EXPECT_EQ(current(), a + b + c);

  std::filesystem::remove_all(dir.file("agent.log.1"));
  ASSERT_TRUE(w->write(d));
  EXPECT_EQ(backup(), a + b + c);
  EXPECT_EQ(current(), d);
}

TEST_F(LogRotation, FilesAreReadableByTheirGroupAtMostAndAppendedTo) {
  // The log can hold what only an administrator should see: not world-readable, also not a log
  // that an older version left with 0644, and not after rotation.
  mode_t old_mask = ::umask(0);
  ASSERT_TRUE(core::write_file(log, "kept\n", 0666));
  auto w = open_writer(10);
  ASSERT_TRUE(w->write("new\n"));
  EXPECT_EQ(current(), "kept\nnew\n");
  ASSERT_TRUE(w->write("rotated\n"));
  ::umask(old_mask);

  for (const std::string& p : {log + ".1", log}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << p;
  }
  EXPECT_EQ(current(), "rotated\n");
}

TEST_F(LogRotation, TheGroupGivenKeepsTheFileAlsoAfterRotation) {
  // The tray's group reads the log (its menu opens it); a file of another account is left as it is.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group to any group needs root";
  group* g = ::getgrnam("daemon");
  ASSERT_NE(g, nullptr);
  auto w = RotierenderSchreiber::open(log, 10, g->gr_gid);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write("first\n"));
  ASSERT_TRUE((*w)->write("rotated\n"));
  for (const std::string& p : {log + ".1", log}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, g->gr_gid) << p;
  }
}

TEST_F(LogRotation, RealLimitIsTenMiB) {
  auto w = open_writer(RotierenderSchreiber::kMaxSize);
  const std::string big = line('z', 64 * 1024);
  const int64_t full = 10 * 1024 * 1024;
  for (int64_t written = 0; written < full; written += static_cast<int64_t>(big.size())) ASSERT_TRUE(w->write(big));
  EXPECT_EQ(std::filesystem::file_size(log), static_cast<uintmax_t>(full));
  EXPECT_FALSE(std::filesystem::exists(log + ".1"));

  ASSERT_TRUE(w->write("next\n"));
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), static_cast<uintmax_t>(full));
  EXPECT_EQ(current(), "next\n");
}

TEST_F(LogRotation, OpenFailsWhereTheFileCannotBeCreated) {
  std::string missing = dir.file("no/such/dir/agent.log");
  auto w = RotierenderSchreiber::open(missing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(core::is(w.error(), core::ErrorKind::not_found));
}

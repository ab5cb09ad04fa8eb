/*
 * Runs the file helpers against a real directory and judges them by what is left on disk:
 * contents, permission bits, directory listings and error texts. FileTest gives each of its cases
 * a directory that is made before and deleted after, so a case can count entries or compare the
 * whole listing. The plain write helper mostly sets the scene for the atomic, exclusive and
 * directory-making ones. The path helpers are checked on strings alone.
 */
#include "core/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>
#include <sys/stat.h>

using namespace tlx::core;
namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Cases in one process share
    // the name, so the entry counts below rely on TearDown having emptied it.
    dir = fs::temp_directory_path() / ("tlx-file-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FileTest, AtomicWriteReplacesWithExactMode) {
  std::string p = (dir / "a.json").string();
  ASSERT_TRUE(write_file_atomic(p, "one", 0644));
  // The second mode is narrower than the first, so the check fails if the replaced file's 0644
  // were carried over.
  ASSERT_TRUE(write_file_atomic(p, "two", 0600));
  EXPECT_EQ(*read_file(p), "two");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Two writers of one file (the service and a command-line call, or two commands) never publish
// mixed bytes, and a planted symlink at the old fixed temporary name is not followed.
TEST_F(FileTest, ConcurrentWritersPublishWholeFilesAndSymlinksAreNotFollowed) {
  std::string p = (dir / "state.json").string();
  std::string victim = (dir / "victim").string();
  ASSERT_TRUE(write_file(victim, "untouched", 0644));
  fs::create_symlink(victim, p + ".tmp");

  // 262144 bytes of one repeated letter per writer: a short file shows by its size, a mixed one by
  // a second letter.
  constexpr size_t kSize = 256 << 10;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back([&, c] {
      std::string content(kSize, c);
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(write_file_atomic(p, content, 0644));
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto r = read_file(p);
      // A failed read is not counted as torn. The size is compared first, so front() is not
      // reached on an empty string.
      if (r && (r->size() != kSize || r->find_first_not_of(r->front()) != std::string::npos)) ++torn;
    }
  });
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the reader keeps looking for as long as anything is
  // written.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(*read_file(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(p + ".tmp"));
}

TEST_F(FileTest, AtomicWriteFailureLeavesOldFileAndNoTemp) {
  std::string target = (dir / "sub").string();
  fs::create_directories(dir / "sub" / "inner");  // a non-empty directory cannot be renamed over
  auto st = write_file_atomic(target, "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("rename: ")) << st.error().text();
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  // With no parent directory the temporary file cannot even be created, so the error comes from
  // the earlier step and keeps its not_found kind.
  auto st2 = write_file_atomic((dir / "missing" / "f").string(), "x", 0644);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().text().starts_with("write tmp: ")) << st2.error().text();
  EXPECT_TRUE(is(st2.error(), ErrorKind::not_found));
}

TEST_F(FileTest, TemporariesOfKilledWritersAreRecognisedAndRemoved) {
  ASSERT_TRUE(write_file((dir / "state.json").string(), "{}", 0644));
  // Only the first two names qualify. The others have no suffix, one that is too short, one with a
  // dash, or nothing before ".tmp.".
  for (const char* name : {"state.json.tmp.AbC123", "credentials.dat.tmp.x1y2z3w4", "keep.tmp", "keep.tmp.ab",
                           "keep.tmp.abc-de", ".tmp.abcdef"}) {
    ASSERT_TRUE(write_file((dir / name).string(), "partial", 0600));
  }
  // A directory with a matching name must stay and must not be counted, hence 2 below.
  fs::create_directories(dir / "dir.tmp.abcdef");
  EXPECT_EQ(remove_atomic_temporaries(dir.string()), 2u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tmp.abcdef", "dir.tmp.abcdef", "keep.tmp", "keep.tmp.ab",
                                            "keep.tmp.abc-de", "state.json"}));
  // A write of this process is recognised as such while it is in flight.
  std::string tmp = (dir / "x.tmp.XXXXXX").string();
  // mkostemp replaces the X's inside tmp itself, so the name checked below is one the system
  // really generated.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(is_atomic_temporary(fs::path(tmp).filename().string()));
}

TEST_F(FileTest, ReadMissingIsNotFound) {
  auto r = read_file((dir / "nope").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::not_found));
}

TEST(Path, DirAndJoin) {
  EXPECT_EQ(dir_name("/opt/agent/bin"), "/opt/agent");
  EXPECT_EQ(dir_name("bin"), ".");
  EXPECT_EQ(dir_name("/bin"), "/");
  EXPECT_EQ(join_path("/opt/", "x"), "/opt/x");
  EXPECT_EQ(join_path("/opt", "x"), "/opt/x");
}

// Only what make_dirs makes gets the mode: a shared, sticky folder on the way keeps its own.
TEST_F(FileTest, MakeDirsGivesTheModeOnlyToWhatItMakes) {
  fs::create_directories(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  // The umask belongs to the whole process, so it is put back right after the call, before an
  // assertion can leave the test.
  mode_t old = ::umask(022);
  auto made = make_dirs((dir / "shared" / "a" / "b").string(), 0700);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, (std::vector<std::string>{(dir / "shared" / "a").string(), (dir / "shared" / "a" / "b").string()}));
  EXPECT_EQ(*file_mode((dir / "shared").string()), 01777u);
  EXPECT_EQ(*file_mode((dir / "shared" / "a").string()), 0700u);
  EXPECT_EQ(*file_mode((dir / "shared" / "a" / "b").string()), 0700u);

  // Nothing is missing this time, so the list is empty and the different mode changes nothing.
  auto again = make_dirs((dir / "shared" / "a" / "b").string(), 0755);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(*file_mode((dir / "shared" / "a").string()), 0700u);

  ASSERT_TRUE(write_file((dir / "plain").string(), "x", 0644));
  auto under_file = make_dirs((dir / "plain" / "sub").string(), 0755);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().text(), "mkdir " + (dir / "plain" / "sub").string() + ": Not a directory");
}

TEST_F(FileTest, NewFileNeverOpensWhatIsThere) {
  std::string target = (dir / "root-only").string();
  ASSERT_TRUE(write_file(target, "secret", 0600));
  std::string link = (dir / "planted").string();
  // The link leads to an existing file: an open that followed it would overwrite "secret".
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto r = write_new_file(link, "mine", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + link + ": File exists");
  EXPECT_EQ(*read_file(target), "secret");
  EXPECT_EQ(*file_mode(target), 0600u);
  EXPECT_FALSE(write_new_file(target, "mine", 0644));
  EXPECT_EQ(*read_file(target), "secret");

  ASSERT_TRUE(write_new_file((dir / "fresh").string(), "mine", 0640));
  EXPECT_EQ(*read_file((dir / "fresh").string()), "mine");
}

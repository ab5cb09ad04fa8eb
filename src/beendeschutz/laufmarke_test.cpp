#include "beendeschutz/laufmarke.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/file.h"

using namespace tlx;
using namespace std::chrono;
namespace fs = std::filesystem;

class LaufmarkeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tlx-lauf-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "laufmarke.json").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string path;
  core::SysTime t0 = sys_days(year(2026) / 12 / 1) + hours(8);
};

TEST_F(LaufmarkeTest, CleanStopIsNotReportedKillIsReportedOnce) {
  auto first = beendeschutz::LaufBeginnen(path, t0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(*core::read_file(path),
            "{\n  \"gestartetAt\": \"2026-12-01T08:00:00Z\",\n  \"beendetAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"sauber\": false\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(beendeschutz::LaufSauberBeenden(path, t0 + minutes(5), "beenden auf Anforderung (Passwort)"));
  auto marker = beendeschutz::DecodeLaufmarke(*core::read_file(path));
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->Sauber);
  EXPECT_EQ(marker->Grund, "beenden auf Anforderung (Passwort)");
  EXPECT_EQ(marker->GestartetAt, std::optional(t0));
  EXPECT_EQ(marker->BeendetAt, std::optional(t0 + minutes(5)));

  auto second = beendeschutz::LaufBeginnen(path, t0 + hours(1));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // the clean run is not reported
  // This run is killed: the next start gets its marker; after a clean end of that run, the start after
  // it gets nothing.
  auto third = beendeschutz::LaufBeginnen(path, t0 + hours(2));
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->GestartetAt, std::optional(t0 + hours(1)));
  EXPECT_FALSE((*third)->Sauber);
  // The third run ends cleanly: the fourth start has nothing to report, the killed run is not told again.
  ASSERT_TRUE(beendeschutz::LaufSauberBeenden(path, t0 + hours(3), "signal"));
  auto fourth = beendeschutz::LaufBeginnen(path, t0 + hours(4));
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(*fourth);
}

TEST_F(LaufmarkeTest, AKilledRunIsReportedOnlyByTheStartRightAfterIt) {
  ASSERT_TRUE(beendeschutz::LaufBeginnen(path, t0));  // killed
  auto second = beendeschutz::LaufBeginnen(path, t0 + hours(1));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->GestartetAt, std::optional(t0));
  // The second run is killed too: the third start reports the second run, not the first again.
  auto third = beendeschutz::LaufBeginnen(path, t0 + hours(2));
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->GestartetAt, std::optional(t0 + hours(1)));
}

TEST_F(LaufmarkeTest, UnusableMarkersReportNothing) {
  for (const char* text : {"{not json", R"({"gestartetAt":"0001-01-01T00:00:00Z","sauber":false})",
                           R"({"gestartetAt":"2026-01-01T00:00:00Z","sauber":true})", "[]"}) {
    ASSERT_TRUE(core::write_file(path, text, 0600));
    auto r = beendeschutz::LaufBeginnen(path, t0);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(*r) << text;
  }
  // A marker that cannot be read for another reason stops the start of a new one.
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_FALSE(beendeschutz::LaufBeginnen(path, t0));
}

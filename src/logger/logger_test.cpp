/*
 * Exercises the process-wide logger through its public functions: level names, what setup() sends
 * to the file, standard output and standard error, and replacing the handler, also while other
 * threads log. The handler is shared by the whole process, so the LogSetup tests take it out first
 * and restore it afterwards. Output is checked by reading the file or the captured stream back and
 * comparing the message values found in it.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "logger/test_dir.h"

using namespace tlx;
using namespace tlx::logger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tlx::logger::test::TestDir;

namespace {

// Takes the run of non-blank characters after " msg=", so only unquoted messages come back whole;
// msg="two words" would yield just "two with its opening quote.
std::vector<std::string> messages_in(const std::string& text) {
  static const std::regex msg(R"( msg=(\S+))");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), msg), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// One record per level, lowest first, with one-letter messages that messages_in() can read back
// whole.
void log_each_level() {
  debug("d");
  info("i");
  warn("w");
  error("e");
}

// Each test starts without a handler and puts the process-wide one back at its end.
class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = set_default_handler(nullptr); }
  void TearDown() override { set_default_handler(previous_); }

  TestDir dir;

 private:
  std::shared_ptr<Handler> previous_;
};

}  // namespace

// Blanks are not trimmed, so " warn" counts as an unknown name and maps to Info.
TEST(LogLevels, NamesMapCaseInsensitivelyWithInfoForAnythingElse) {
  struct Case {
    const char* name;
    Level level;
  } cases[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug},  {"warn", Level::Warn},   {"Warning", Level::Warn},
      {"WARNING", Level::Warn}, {"error", Level::Error}, {"ERROR", Level::Error}, {"info", Level::Info},
      {"", Level::Info},        {"trace", Level::Info},  {" warn", Level::Info},  {"fatal", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.name), c.level) << '"' << c.name << '"';
}

TEST_F(LogSetup, ConfiguredLevelDecidesWhatReachesTheFile) {
  struct Case {
    const char* level;
    std::vector<std::string> written;
  } cases[] = {
      {"debug", {"d", "i", "w", "e"}},
      {"info", {"i", "w", "e"}},
      {"WARNING", {"w", "e"}},
      {"error", {"e"}},
      {"unknown", {"i", "w", "e"}},
  };
  for (const auto& c : cases) {
    // Each level gets its own file: setup() appends, so a shared one would still hold the lines of
    // the case before.
    std::string file = dir.file(std::string(c.level) + ".log");
    ASSERT_TRUE(setup(c.level, file));
    log_each_level();
    EXPECT_EQ(messages_in(TestDir::read(file)), c.written) << c.level;
  }
}

TEST_F(LogSetup, AppendsToAnExistingFile) {
  std::string file = dir.file("agent.log");
  ASSERT_TRUE(core::write_file(file, "earlier line\n", 0644));
  ASSERT_TRUE(setup("info", file));
  info("later");
  // Matching across the newline shows both that the old content is kept and that the new line
  // starts right after it.
  EXPECT_THAT(TestDir::read(file), ::testing::StartsWith("earlier line\ntime="));
}

TEST_F(LogSetup, WithoutFileLinesGoToStandardOutput) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(setup("info", ""));
  // FdWriter writes to the descriptor itself and gtest's capture redirects that descriptor, so no
  // stdio flush is needed before reading the result.
  info("to stdout", {{"n", 1}});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr(" level=INFO msg=\"to stdout\" n=1\n"));
}

TEST_F(LogSetup, StandardErrorGetsWhatTheConsoleOrTheJournalShouldSee) {
  struct Case {
    const char* level;
    Beside beside;
    std::vector<std::string> on_stderr;
    std::string first_line_start;
  } cases[] = {
      {"debug", Beside::nothing, {}, ""},
      {"debug", Beside::console, {"w", "e"}, "time="},
      {"error", Beside::console, {"e"}, "time="},
      // Debug stays in the file: the journal is shared with the whole machine.
      {"debug", Beside::journal, {"i", "w", "e"}, "<6>level=INFO msg=i\n"},
      {"warn", Beside::journal, {"w", "e"}, "<4>level=WARN msg=w\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + std::to_string(static_cast<int>(c.beside)));
    std::string file = dir.file("beside.log");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(c.level, file, c.beside));
    log_each_level();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages_in(err), c.on_stderr) << err;
    // An empty expected start matches any text, so the row with Beside::nothing rests on the
    // message list above.
    EXPECT_TRUE(err.starts_with(c.first_line_start)) << err;
    // The file is written as ever.
    std::vector<std::string> in_file{"d", "i", "w", "e"};
    // Drops the messages below the case's level: none for debug, the first two for warn, the first
    // three for error.
    in_file.erase(in_file.begin(), in_file.begin() + (std::string(c.level) == "debug" ? 0 : std::string(c.level) == "warn" ? 2 : 3));
    EXPECT_EQ(messages_in(TestDir::read(file)), in_file);
    // The cases share one file name and setup() appends, so the file has to go before the next
    // case.
    std::filesystem::remove(file);
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup("debug", dir.file("prio.log"), Beside::journal));
  error("kaputt", {{"error", core::Error("x y")}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<3>level=ERROR msg=kaputt error=\"x y\"\n");
}

TEST_F(LogSetup, UnopenableFileFailsAndKeepsThePreviousHandler) {
  auto mem = std::make_shared<MemoryHandler>();
  set_default_handler(mem);
  // The parent directory does not exist, so the open fails with ENOENT even for root, which a test
  // based on permissions could not rely on.
  std::string file = dir.file("missing/agent.log");
  auto st = setup("info", file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + file + ": No such file or directory");
  info("still here");
  EXPECT_TRUE(mem->find("still here"));
}

TEST_F(LogSetup, ReplacedHandlerReceivesRecordsWithTheirAttributes) {
  auto mem = std::make_shared<MemoryHandler>(Level::Info);
  // SetUp() left no handler in place, hence nullptr as the previous one.
  EXPECT_EQ(set_default_handler(mem), nullptr);
  debug("below the handler's level");
  warn("updater: check failed", {{"error", core::Error("timeout")}, {"version", "1.0.0.392"}});
  // A list built at run time goes through the vector overload, while the call above uses the
  // braced one.
  std::vector<Attr> built{{"module", "docker"}};
  built.push_back({"count", 3});
  info("docker: inventory", built);

  auto records = mem->records();
  // The debug record is missing because emit() asks the handler's enabled() first, and this one
  // starts at Info.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  ASSERT_EQ(records[0].attrs.size(), 2u);
  EXPECT_EQ(records[0].attrs[0].key, "error");
  EXPECT_EQ(records[0].attrs[0].value.text(), "timeout");
  EXPECT_EQ(records[0].attrs[1].value.text(), "1.0.0.392");
  auto found = mem->find("docker: inventory");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->attr("count")->text(), "3");
  EXPECT_FALSE(mem->find("below the handler's level"));

  mem->clear();
  EXPECT_TRUE(mem->records().empty());
  EXPECT_EQ(set_default_handler(nullptr), mem);
}

// Each info() call loads either a or b, and both outlive the threads, so 4 threads with 500
// records each must add up to 2000 however the swaps fall.
TEST_F(LogSetup, HandlerSwappedWhileOthersLogLosesNoRecord) {
  auto a = std::make_shared<MemoryHandler>();
  auto b = std::make_shared<MemoryHandler>();
  set_default_handler(a);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (bool to_b = true; !stop; to_b = !to_b) set_default_handler(to_b ? b : a);
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([] {
      for (int i = 0; i < 500; ++i) info("tick");
    });
  }
  // The loggers are joined before stop is set, so the swapping goes on for as long as records are
  // written.
  for (auto& l : loggers) l.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(a->records().size() + b->records().size(), 2000u);
}

// A fresh process, so that no other test has called setup() before.
TEST(LogDefaultDeathTest, BeforeSetupInfoAndAboveGoToStandardError) {
  // This style runs the test binary anew for the child; a plain fork would inherit the global
  // state of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so a line for the debug record would break the match.
  EXPECT_EXIT(
      {
        debug("hidden");
        info("before setup", {{"k", "v"}});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^time=[^ ]+ level=INFO msg=\"before setup\" k=v\n$");
}

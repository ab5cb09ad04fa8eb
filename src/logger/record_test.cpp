/*
 * Checks the text form of records: line layout, level names, quoting, and how each kind of value
 * is written. Tables of input and expected text drive the tests for levels, quoting and values.
 * Values are checked inside a complete line, so their expected text includes any quotes the
 * formatter adds.
 */
#include "logger/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tlx;
using namespace tlx::logger;
using namespace std::chrono_literals;

namespace {

// The value comes last in the line, so a test can match the tail and ignore the current time.
std::string line_with(const Value& v) {
  return format_line(Record{std::chrono::system_clock::now(), Level::Info, "m", {{"k", v}}});
}

}  // namespace

TEST(LogFormat, LineHasTimeLevelMessageThenAttributesInOrder) {
  auto t = core::SysTime{} + 1'700'000'000s + 123ms;
  Record r{t, Level::Warn, "config: bad value", {{"path", "/etc/agent/.env"}, {"error", core::Error("boom: x")}, {"n", 3}}};
  // The instant is fixed, but the line shows local time, so only the milliseconds are compared
  // exactly and the zone may be Z or an offset.
  EXPECT_THAT(format_line(r),
              testing::MatchesRegex(R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.123(Z|[-+][0-9]{2}:[0-9]{2}))"
                                    R"( level=WARN msg="config: bad value" path=/etc/agent/.env error="boom: x" n=3)"
                                    "\n"));
}

// The unnamed levels cover both directions: 7 is 3 above Warn (4), 12 is 4 above Error (8), and -8
// is 4 below Debug (-4).
TEST(LogFormat, LevelNames) {
  struct Case {
    Level level;
    const char* text;
  } cases[] = {
      {Level::Debug, "DEBUG"}, {Level::Info, "INFO"},       {Level::Warn, "WARN"},       {Level::Error, "ERROR"},
      {Level(2), "INFO+2"},    {Level(-8), "DEBUG-4"},      {Level(12), "ERROR+4"},      {Level(7), "WARN+3"},
  };
  for (const auto& c : cases) EXPECT_EQ(level_text(c.level), c.text) << static_cast<int>(c.level);
}

// A backslash alone does not cause quoting, but it is doubled once something else does, as the
// blank in the "a\\b c" row shows. The NUL row passes its length, 5, because a plain literal would
// end at the zero byte.
TEST(LogFormat, QuotingOnlyWhereNeededWithGoEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\agent)", R"(C:\agent)"},  // a backslash alone is printable
      {"a\\b c", R"("a\\b c")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\t\r\a\b\f\v", R"("\t\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      {"grüße/€/😀", "grüße/€/😀"},
      {"non\u00a0breaking", R"("non\u00a0breaking")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"\u0085", R"("\u0085")"},
      {"\U000F0001", R"("\U000f0001")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xc3", R"("\xc3")"},          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quote_if_needed(c.in), c.out) << c.in;
}

// Unquoted, a blank inside a key would make one pair read as two.
TEST(LogFormat, KeysAreQuotedLikeValues) {
  auto line = format_line(Record{std::chrono::system_clock::now(), Level::Info, "m", {{"a key", 1}, {"", "v"}}});
  EXPECT_THAT(line, testing::EndsWith(R"( msg=m "a key"=1 ""=v)"
                                      "\n"));
}

// The float rows sit on both sides of each switch in notation: 100000 and 1e+06, 0.0001 and 1e-05.
// The largest uint64_t shows that unsigned values keep their own type; as int64_t it would print
// -1.
TEST(LogFormat, ValueTexts) {
  struct Case {
    Value value;
    std::string text;
  } cases[] = {
      {"with space", R"("with space")"},
      {std::string(), R"("")"},
      {std::string_view("sv"), "sv"},
      {-42, "-42"},
      {42u, "42"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {1.5, "1.5"},
      {3.0, "3"},
      {100000.0, "100000"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.25f, "-0.25"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {true, "true"},
      {false, "false"},
      {core::Error("open x: permission denied"), R"("open x: permission denied")"},
      {core::Error("plain"), "plain"},
      {0s, "0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {3h + 2min + 1500ms, "3h2m1.5s"},
      {1500ns, "1.5µs"},
      {100ns, "100ns"},
      {-2s, "-2s"},
      {std::chrono::duration<double>(0.75), "750ms"},
  };
  for (const auto& c : cases) {
    // The " k=" in front and the newline behind pin the whole value; a bare "1.5s" would also
    // match the end of "11.5s".
    EXPECT_THAT(line_with(c.value), testing::EndsWith(" k=" + c.text + "\n")) << c.text;
  }
}

TEST(LogFormat, ValueKindsAndAttrLookup) {
  EXPECT_EQ(*Value("s").as_string(), "s");
  EXPECT_EQ(Value(core::Error("e")).as_string(), nullptr);
  EXPECT_EQ(Value(7).as_string(), nullptr);
  // kind() casts the variant's index, so this also notices when the order of Kind and that of the
  // variant's types drift apart.
  EXPECT_EQ(Value(std::size_t{7}).kind(), Value::Kind::Uint);

  // Duplicate keys are kept in the record, and the lookup returns the first: 1, not "docker".
  Record r{{}, Level::Info, "m", {{"module", 1}, {"module", "docker"}}};
  ASSERT_NE(r.attr("module"), nullptr);
  EXPECT_EQ(r.attr("module")->text(), "1");
  EXPECT_EQ(r.attr("missing"), nullptr);
}

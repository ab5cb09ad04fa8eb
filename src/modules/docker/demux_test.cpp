#include "modules/docker/demux.h"

#include <gtest/gtest.h>

#include "modules/docker/logs.h"

namespace tlx::modules::docker {
namespace {

std::string frame(char kind, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = kind;
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + std::string(payload);
}

struct Ergebnis {
  std::vector<std::string> zeilen;  // "out:text" / "err:text"
  core::Status st;
};

// Feeds the stream in pieces of `stueck` bytes (0: at once), then ends it.
Ergebnis lauf(bool tty, const std::string& stream, size_t stueck, bool stempel = false) {
  Demux d(tty, stempel);
  Ergebnis e;
  ZeilenFunc f = [&](LogKanal k, std::string_view z) {
    e.zeilen.push_back(std::string(kanalName(k)) + ":" + std::string(z));
    return true;
  };
  std::string_view rest = stream;
  while (!rest.empty()) {
    size_t n = stueck == 0 ? rest.size() : std::min(stueck, rest.size());
    auto r = d.feed(rest.substr(0, n), f);
    if (!r) {
      e.st = core::fail(r.error());
      return e;
    }
    rest.remove_prefix(n);
  }
  if (auto r = d.finish(f); !r) e.st = core::fail(r.error());
  return e;
}

TEST(Demux, LinesSurviveAnySplitOfTheStream) {
  struct Case {
    const char* name;
    bool tty;
    std::string stream;
    std::vector<std::string> want;
  } cases[] = {
      {"frames per line", false, frame(1, "a\n") + frame(2, "b\n"), {"out:a", "err:b"}},
      {"partial lines wait for their own kind", false,
       frame(1, "hel") + frame(2, "oops\nwar") + frame(1, "lo\nnext") + frame(2, "n\n"),
       {"err:oops", "out:hello", "err:warn", "out:next"}},
      {"unknown kind is stdout", false, frame(0, "x\n") + frame(7, "y\n"), {"out:x", "out:y"}},
      {"empty frame and empty line", false, frame(1, "") + frame(1, "\n"), {"out:"}},
      {"terminal drops CR before LF", true, "one\r\ntwo\nthree", {"out:one", "out:two", "out:three"}},
  };
  for (const auto& c : cases) {
    for (size_t stueck : {size_t{0}, size_t{1}, size_t{3}, size_t{9}}) {
      auto e = lauf(c.tty, c.stream, stueck);
      ASSERT_TRUE(e.st) << c.name << ": " << e.st.error().text();
      EXPECT_EQ(e.zeilen, c.want) << c.name << " in pieces of " << stueck;
    }
  }
}

// The engine stores a long line (Docker: over 16 KiB; Podman: wherever its read buffer cuts the
// output) as pieces, and with time stamps asked for, every piece comes as a frame of its own
// that starts with a stamp.
TEST(Demux, PiecesOfALineLoseTheStampsOfTheirOwn) {
  const std::string t1 = "2026-12-15T18:06:13.000000001Z ", t2 = "2026-12-15T18:06:13Z ",
                    t3 = "2026-12-15T19:06:13.5+01:00 ";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  } cases[] = {
      {"two pieces", frame(1, t1 + "li") + frame(1, t2 + "ne 118\n"), {"out:" + t1 + "line 118"}},
      {"three pieces, one of them empty", frame(1, t1 + "a") + frame(1, t2) + frame(1, t3 + "c\n"),
       {"out:" + t1 + "ac"}},
      {"the other kind in between", frame(1, t1 + "ab") + frame(2, t2 + "x\n") + frame(1, t3 + "cd\nn"),
       {"err:" + t2 + "x", "out:" + t1 + "abcd", "out:n"}},
      {"a piece whose text is a stamp keeps that text", frame(1, t1 + "a") + frame(1, t2 + t3 + "\n"),
       {"out:" + t1 + "a" + t3}},
      {"a piece without a stamp is left whole", frame(1, t1 + "ab") + frame(1, "cd ef\n"), {"out:" + t1 + "abcd ef"}},
      {"a new line keeps its stamp", frame(1, t1 + "a\n") + frame(1, t2 + "b\n"), {"out:" + t1 + "a", "out:" + t2 + "b"}},
  };
  for (const auto& c : cases) {
    for (size_t stueck : {size_t{0}, size_t{1}, size_t{3}, size_t{9}}) {
      auto e = lauf(false, c.stream, stueck, true);
      ASSERT_TRUE(e.st) << c.name << ": " << e.st.error().text();
      EXPECT_EQ(e.zeilen, c.want) << c.name << " in pieces of " << stueck;
    }
  }
  // Without stamps asked for, a piece's text is never touched.
  auto e = lauf(false, frame(1, t1 + "a") + frame(1, t2 + "b\n"), 0, false);
  EXPECT_EQ(e.zeilen, std::vector<std::string>{"out:" + t1 + "a" + t2 + "b"});
}

TEST(Demux, RefusesWhatCannotBeAFrame) {
  std::string h(8, '\0');
  h[0] = 1;
  uint32_t n = 9000000;
  h[4] = static_cast<char>(n >> 24), h[5] = static_cast<char>(n >> 16), h[6] = static_cast<char>(n >> 8),
  h[7] = static_cast<char>(n);
  auto e = lauf(false, h, 0);
  ASSERT_FALSE(e.st);
  EXPECT_EQ(e.st.error().text(), "Frame von 9000000 Bytes -- kein Multiplex-Strom");

  std::string riesig(8, '\xff');  // announces 4 GiB
  e = lauf(false, riesig, 0);
  ASSERT_FALSE(e.st);
  EXPECT_EQ(e.st.error().text(), "Frame von 4294967295 Bytes -- kein Multiplex-Strom");

  e = lauf(true, std::string((1 << 20) + 1, 'x'), 4096);
  EXPECT_FALSE(e.st) << "a terminal line over 1 MiB";
}

TEST(Demux, EndInsideAFrameIsTheUnexpectedEnd) {
  for (std::string stream : {frame(1, "ab\n").substr(0, 5), frame(1, "abc\ndef\n").substr(0, 14)}) {
    auto e = lauf(false, stream, 0);
    ASSERT_FALSE(e.st);
    EXPECT_TRUE(is<UnerwartetesEnde>(e.st.error()));
  }
  auto e = lauf(false, frame(1, "abc\ndef\n").substr(0, 14), 0);
  EXPECT_EQ(e.zeilen, std::vector<std::string>{"out:abc"});
}

TEST(Demux, StopsWhenDeliveryDeclines) {
  Demux d(false);
  int n = 0;
  auto r = d.feed(frame(1, "a\nb\nc\n"), [&](LogKanal, std::string_view) { return ++n < 2; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(n, 2);
}

TEST(LogZeile, TimeStampIsSplitOffOnlyWhenItIsOne) {
  struct Case {
    std::string raw, t, m;
  } cases[] = {
      {"2024-05-01T12:00:00.123456789Z hello", "2024-05-01T12:00:00.123456789Z", "hello"},
      {"2026-12-15T14:34:06Z hello\r\r", "2026-12-15T14:34:06Z", "hello"},
      {"plain words", "", "plain words"},
      {" leading space", "", " leading space"},
      {"2024-05-01T12:00:00Z", "", "2024-05-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    auto z = zeileAus("err", c.raw);
    EXPECT_EQ(z.s, "err");
    EXPECT_EQ(z.t, c.t) << c.raw;
    EXPECT_EQ(z.m, c.m) << c.raw;
  }
}

TEST(LogZeile, PathAndTailClamp) {
  EXPECT_EQ(logsPfad("web", 200, false), "/containers/web/logs?stderr=1&stdout=1&tail=200&timestamps=1");
  EXPECT_EQ(logsPfad("web", 5, true), "/containers/web/logs?follow=1&stderr=1&stdout=1&tail=5&timestamps=1");
  EXPECT_EQ(klammereTail(0), 200);
  EXPECT_EQ(klammereTail(-3), 200);
  EXPECT_EQ(klammereTail(5000), 2000);
  EXPECT_EQ(klammereTail(7), 7);
}

}  // namespace
}  // namespace tlx::modules::docker

#include "logger/ws_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "logger/handlers.h"
#include "logger/logger.h"
#include "logger/test_dir.h"

using namespace tlx;
using namespace tlx::logger;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using tlx::logger::test::TestDir;

namespace {

// The platform side: records what was sent; on_send may fail a send (or log from inside it).
class FakeSender : public LogSender {
 public:
  explicit FakeSender(bool connected = true) : connected(connected) {}
  bool is_connected() override { return connected; }
  core::Status send_log(const std::string& level, const std::string& message, const std::string& module,
                        core::SysTime timestamp) override {
    LogEntry e{level, message, module, timestamp};
    if (on_send) {
      if (auto st = on_send(e); !st) return st;
    }
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(e));
    return {};
  }
  std::vector<LogEntry> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : sent()) out.push_back(e.message);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }

  std::atomic<bool> connected;
  std::function<core::Status(const LogEntry&)> on_send;  // set while no flush runs

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> sent_;
};

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

class LogForwarding : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(handler->wait_flushes(60s)); }

  void log_all(const std::vector<std::string>& msgs, Level level = Level::Info) {
    for (const auto& m : msgs) handler->handle(Record{std::chrono::system_clock::now(), level, m, {}});
  }
  // Lets the flushes started by the threshold finish before looking at the result.
  void settle() { ASSERT_TRUE(handler->wait_flushes(60s)); }

  std::shared_ptr<MemoryHandler> inner = std::make_shared<MemoryHandler>(Level::Debug);
  std::shared_ptr<WSHandler> handler = WSHandler::create(inner);
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
};

}  // namespace

TEST_F(LogForwarding, EntriesCarryLevelMessageModuleAndTime) {
  struct Case {
    Level level;
    std::vector<Attr> attrs;
    const char* want_level;
    const char* want_module;
  } cases[] = {
      {Level::Info, {}, "info", ""},
      {Level::Warn, {{"module", "backup"}}, "warn", "backup"},
      {Level::Error, {{"module", 7}}, "error", ""},
      {Level::Info, {{"module", core::Error("backup")}}, "info", ""},
      {Level(6), {{"module", 7}, {"module", "docker"}}, "warn", "docker"},
      {Level(2), {{"command", "x"}, {"module", "monitoring"}}, "info", "monitoring"},
      {Level(12), {}, "error", ""},
  };
  handler->attach_sender(sender);
  auto t = core::SysTime{} + 1'700'000'000s + 5ms;
  for (const auto& c : cases) {
    sender->clear();
    handler->handle(Record{t, c.level, "msg", c.attrs});
    ASSERT_TRUE(handler->flush_once());
    auto sent = sender->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].level, c.want_level);
    EXPECT_EQ(sent[0].module, c.want_module) << c.want_level;
    EXPECT_EQ(sent[0].message, "msg");
    EXPECT_EQ(sent[0].timestamp, t);
  }
}

TEST_F(LogForwarding, DebugIsWrittenButNeverForwarded) {
  handler->attach_sender(sender);
  log_all({"d1"}, Level::Debug);
  log_all({"d2"}, Level(-1));
  log_all({"i1"});
  ASSERT_TRUE(handler->flush_once());
  EXPECT_EQ(inner->records().size(), 3u);
  EXPECT_THAT(sender->messages(), ElementsAre("i1"));
}

TEST_F(LogForwarding, OfflineKeepsTheNewestThousandAndSendsThemOldestFirst) {
  sender->connected = false;
  handler->attach_sender(sender);
  log_all(numbered("m", 0, 1200));
  settle();
  ASSERT_TRUE(handler->flush_once());
  EXPECT_THAT(sender->sent(), IsEmpty());

  sender->connected = true;
  ASSERT_TRUE(handler->flush_once());
  EXPECT_THAT(sender->messages(), ElementsAreArray(numbered("m", 200, 1200)));
  EXPECT_EQ(inner->records().size(), 1200u);

  sender->clear();
  ASSERT_TRUE(handler->flush_once());
  EXPECT_THAT(sender->sent(), IsEmpty());
}

TEST_F(LogForwarding, WithoutSenderNothingIsLost) {
  log_all(numbered("m", 0, 60));
  settle();
  handler->attach_sender(sender);
  ASSERT_TRUE(handler->flush_once());
  EXPECT_THAT(sender->messages(), ElementsAreArray(numbered("m", 0, 60)));
}

TEST_F(LogForwarding, FailedSendPutsTheWholeBatchBackInFrontOfNewerEntries) {
  sender->connected = false;
  handler->attach_sender(sender);
  log_all(numbered("old", 0, 900));
  settle();

  int calls = 0;
  sender->on_send = [&](const LogEntry&) -> core::Status {
    if (++calls < 10) return {};
    // The connection breaks while more records arrive.
    sender->connected = false;
    log_all(numbered("new", 0, 300));
    return core::fail("write: broken pipe");
  };
  sender->connected = true;
  auto st = handler->flush_once();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: broken pipe");
  EXPECT_THAT(sender->messages(), ElementsAreArray(numbered("old", 0, 9)));
  settle();

  sender->on_send = nullptr;
  sender->clear();
  sender->connected = true;
  ASSERT_TRUE(handler->flush_once());
  auto want = numbered("old", 200, 900);
  for (auto& m : numbered("new", 0, 300)) want.push_back(m);
  EXPECT_THAT(sender->messages(), ElementsAreArray(want));
}

TEST_F(LogForwarding, FiftiethEntryStartsAFlushWithoutTheTicker) {
  handler->attach_sender(sender);
  log_all(numbered("m", 0, 49));
  settle();
  EXPECT_THAT(sender->sent(), IsEmpty());

  log_all({"m49"});
  settle();
  EXPECT_THAT(sender->messages(), ElementsAreArray(numbered("m", 0, 50)));
}

// Concurrent flushes send disjoint batches side by side, so only the set of entries is fixed.
TEST_F(LogForwarding, ConcurrentLoggersAndFlushesSendEachEntryExactlyOnce) {
  handler->attach_sender(sender);
  auto ctx = core::with_cancel(core::Context::background());
  std::thread ticker([&] { handler->run(ctx); });
  std::vector<std::thread> loggers;
  std::vector<std::string> want;
  for (int t = 0; t < 4; ++t) {
    // All four together stay below the buffer's limit, so nothing is dropped.
    auto msgs = numbered("t" + std::to_string(t) + "-", 0, 200);
    want.insert(want.end(), msgs.begin(), msgs.end());
    loggers.emplace_back([this, msgs] { log_all(msgs); });
  }
  for (auto& l : loggers) l.join();
  ctx.cancel();
  ticker.join();
  settle();
  ASSERT_TRUE(handler->flush_once());
  EXPECT_THAT(sender->messages(), ::testing::UnorderedElementsAreArray(want));
}

TEST_F(LogForwarding, FlushTaskSendsALastTimeWhenItsContextEnds) {
  handler->attach_sender(sender);
  log_all({"a", "b", "c"});
  auto ctx = core::with_cancel(core::Context::background());
  core::Task task("test-flush", [&] { handler->run(ctx); });
  ctx.cancel();
  task.join();
  EXPECT_THAT(sender->messages(), ElementsAre("a", "b", "c"));
}

// Through the process-wide functions, as the agent uses them.
TEST(LogForwardingSetup, LinesGoToTheFileAndInfoAndAboveToTheAttachedSender) {
  TestDir dir;
  std::string file = dir.file("telvarinox-agent.log");
  auto previous = set_default_handler(nullptr);
  ASSERT_TRUE(setup("debug", file));
  auto sender = std::make_shared<FakeSender>();
  attach_sender(sender);

  debug("backup: detail");
  info("backup: done", {{"module", "backup"}, {"pfad", "/srv/data"}});
  auto ctx = core::with_cancel(core::Context::background());
  core::Task task = start(ctx);
  ctx.cancel();
  task.join();
  set_default_handler(previous);

  auto sent = sender->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, "backup: done");
  EXPECT_EQ(sent[0].module, "backup");
  std::string text = TestDir::read(file);
  EXPECT_THAT(text, ::testing::HasSubstr("level=DEBUG msg=\"backup: detail\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("level=INFO msg=\"backup: done\" module=backup pfad=/srv/data\n"));
}

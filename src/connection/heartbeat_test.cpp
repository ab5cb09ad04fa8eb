/*
 * Drives the heartbeat loop with a scripted link instead of a real client. The loop asks
 * ScriptedSender::IsConnected once per tick, which takes the next Tick, and a following Send
 * answers from that same tick. When the script is empty the sender cancels the shared context, so
 * Run returns on the test's own thread, and the recorded messages, reconnect reasons and log
 * records can then be compared.
 */
#include "connection/heartbeat.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/timefmt.h"
#include "support/log_capture.h"
#include "support/fake_module.h"
#include "version/version.h"

using namespace tlx;
using namespace std::chrono_literals;

namespace {

// One tick's view of the link: not connected, or connected with this send outcome.
struct Tick {
  bool connected;
  bool send_ok;
};
// send_ok is not read for this tick, because the heartbeat does not send while disconnected.
constexpr Tick kDown{false, false};
constexpr Tick kOk{true, true};
constexpr Tick kFail{true, false};

// Plays a script of ticks and ends the run once it is used up.
class ScriptedSender : public connection::HeartbeatSender {
 public:
  ScriptedSender(std::vector<Tick> script, core::Context ctx) : script_(script.begin(), script.end()), ctx_(ctx) {}

  void ForceReconnect(const std::string& reason) override {
    std::lock_guard lk(mu_);
    reconnects.push_back(reason);
  }
  // Not a plain query: each call uses up one tick, so the script relies on Run asking exactly once
  // per tick. This is why the script members are mutable. An empty script answers false, which
  // keeps the last round from sending anything.
  bool IsConnected() const override {
    std::lock_guard lk(mu_);
    if (script_.empty()) {
      ctx_.cancel();
      return false;
    }
    current_ = script_.front();
    script_.pop_front();
    return current_.connected;
  }
  core::Status Send(const connection::Message& msg) override {
    std::lock_guard lk(mu_);
    sent.push_back(msg);
    if (current_.send_ok) return {};
    return core::fail("write: broken pipe");
  }

  std::vector<connection::Message> sent;
  std::vector<std::string> reconnects;

 private:
  mutable std::mutex mu_;
  mutable std::deque<Tick> script_;
  mutable Tick current_{};
  core::Context ctx_;
};

platform::SystemMetrics fixed_metrics() { return {12.5, 1, 2, 50, 3, 4, 75}; }

}  // namespace

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.Register(std::make_shared<testsupport::FakeModule>("monitoring", "running"));
    registry.Register(std::make_shared<testsupport::FakeModule>("backup", "stopped"));
    opts.interval = 2ms;
    // Only the timestamp follows the manual clock. Uptime and the ticker do not use it, so the 2
    // ms interval passes in real time.
    opts.clock = &clock;
    opts.metrics = fixed_metrics;
  }

  std::vector<logger::Record> warnings(const std::string& msg) {
    std::vector<logger::Record> out;
    for (auto& r : logs->records()) {
      if (r.msg == msg) out.push_back(r);
    }
    return out;
  }

  module::Registry registry;
  core::ManualClock clock;
  connection::HeartbeatOptions opts;
  testsupport::LogCapture logs;
};

TEST_F(HeartbeatTest, FailureThresholdForcesReconnect) {
  const std::string reason = "3 aufeinanderfolgende Heartbeats konnten nicht gesendet werden";
  struct Case {
    const char* name;
    std::vector<Tick> script;
    size_t sends;
    std::vector<int64_t> fehlversuche;  // one Warn record each
    std::vector<std::string> reconnects;
  };
  // Six failures in a row count 1, 2, 3, reconnect, then 1, 2, 3, reconnect, and the successful
  // seventh send logs nothing: seven sends, six warnings, two reconnects. A kDown tick sends
  // nothing, so its script of five ticks gives four sends.
  const Case cases[] = {
      {"disconnected: nothing sent, nothing counted", {kDown, kDown, kDown}, 0, {}, {}},
      {"three failures", {kFail, kFail, kFail}, 3, {1, 2, 3}, {reason}},
      {"success resets the count", {kFail, kFail, kOk, kFail, kFail}, 5, {1, 2, 1, 2}, {}},
      {"disconnect resets the count", {kFail, kFail, kDown, kFail, kFail}, 4, {1, 2, 1, 2}, {}},
      {"count starts over after a reconnect", {kFail, kFail, kFail, kFail, kFail, kFail, kOk}, 7, {1, 2, 3, 1, 2, 3},
       {reason, reason}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture belongs to the fixture and would otherwise carry the warnings of earlier cases
    // into this one's counts.
    logs->clear();
    core::Context ctx;
    ScriptedSender sender(c.script, ctx);
    auto hb = connection::NewHeartbeat(sender, registry, [] { return core::Result<std::string>("AAAA-BBBB-CCCC-DDDD"); },
                                       opts);
    hb->Run(ctx);  // returns once the script is used up
    EXPECT_EQ(sender.sent.size(), c.sends);
    EXPECT_EQ(sender.reconnects, c.reconnects);
    std::vector<int64_t> counts;
    for (const auto& w : warnings("heartbeat send failed")) {
      EXPECT_EQ(w.level, logger::Level::Warn);
      EXPECT_EQ(w.attr("error")->text(), "write: broken pipe");
      counts.push_back(std::stoll(w.attr("fehlversuche")->text()));
    }
    EXPECT_EQ(counts, c.fehlversuche);
    // Uptime counts from creation: at least one interval at the first tick, growing after.
    double last = std::chrono::duration<double>(opts.interval).count();
    for (const auto& m : sender.sent) {
      double up = (*m.Data)["uptime"].get<double>();
      EXPECT_GE(up, last);
      last = up;
    }
  }
}

TEST_F(HeartbeatTest, MessageLayout) {
  // BuildMessage never asks the sender, so an empty script and a fresh context are enough.
  ScriptedSender sender({}, core::Context());
  auto hb = connection::NewHeartbeat(sender, registry, [] { return core::Result<std::string>("AAAA-BBBB-CCCC-DDDD"); },
                                     opts);
  auto msg = hb->BuildMessage();
  EXPECT_EQ(msg.Type, "heartbeat");
  ASSERT_TRUE(msg.Data);
  const auto& d = *msg.Data;
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "agentVersion", "uptime", "system", "modules", "machineId"}));
  EXPECT_EQ(d["timestamp"], core::rfc3339_nano_utc(clock.now()));
  EXPECT_EQ(d["agentVersion"], version::Version);
  EXPECT_TRUE(d["uptime"].is_number_float());
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(core::dump(d["system"]), core::dump(core::ojson(fixed_metrics())));
  EXPECT_EQ(d["modules"]["monitoring"]["state"], "running");
  // The fake was registered as "stopped". BuildMessage has no rule of its own for this and copies
  // what AllStatuses returns.
  EXPECT_EQ(d["modules"]["backup"]["state"], "disabled");
  EXPECT_EQ(d["modules"]["backup"]["message"], "auf diesem Agent nicht aktiviert");
  EXPECT_EQ(d["machineId"], "AAAA-BBBB-CCCC-DDDD");

  auto text = connection::EncodeMessage(msg);
  ASSERT_TRUE(text);
  // The empty command id, command and payload are left out, so data follows type directly.
  // Timestamp coming first shows that the members keep the order in which BuildMessage added them.
  EXPECT_TRUE(text->starts_with(R"({"type":"heartbeat","data":{"timestamp":)")) << *text;
}

TEST_F(HeartbeatTest, MissingMachineIDIsLoggedAndSentEmpty) {
  ScriptedSender sender({}, core::Context());
  auto hb = connection::NewHeartbeat(
      sender, registry, [] { return core::Result<std::string>(core::fail("machine identifier: nichts")); }, opts);
  auto rec = logs->find("heartbeat: machine-id konnte nicht ermittelt werden");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, logger::Level::Warn);
  EXPECT_EQ(rec->attr("error")->text(), "machine identifier: nichts");
  EXPECT_EQ((*hb->BuildMessage().Data)["machineId"], "");
}

TEST_F(HeartbeatTest, RunEndsWithItsContext) {
  opts.interval = 30s;
  core::Context ctx;
  ScriptedSender sender({kOk}, ctx);
  auto hb = connection::NewHeartbeat(sender, registry, [] { return core::Result<std::string>(""); }, opts);
  std::thread stopper([&] { ctx.cancel(); });
  hb->Run(ctx);
  stopper.join();
  // The first tick would come after 30 s and would send, since the script says kOk. Nothing sent
  // shows that the cancellation ended the wait itself.
  EXPECT_TRUE(sender.sent.empty());
}

// The client's connection logic with a fake dialer: authentication modes, back-off, drops.
#include "connection/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/log_capture.h"

namespace tlx::connection {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using testsupport::attr_text;
using testsupport::LogCapture;

constexpr const char* kServer = "https://platform.example";
// run_script searches every logged attribute for this exact text, so it must not occur in ordinary
// log text.
constexpr const char* kKey = "k3y-secret";

// A connection whose reads end after `life` with a broken-connection error, or earlier when
// its read deadline passes or it is closed. When it breaks, it moves `clock` on by `stood`: the
// time the connection seems to have stood, whatever the real time was.
class FakeConn : public WsConn {
 public:
  // The life counts from construction, not from the first read, so 0s makes the first read break
  // at once. Without a clock, stood has no effect.
  explicit FakeConn(steady::duration life, core::ManualClock* clock = nullptr, steady::duration stood = {})
      : end_(steady::now() + life), clock_(clock), stood_(stood) {}

  // The order of the checks decides which error wins when several ends coincide: cancellation,
  // then close, then the read deadline, then the scripted break.
  core::Status ReadMessage(const core::Context& ctx, std::string&) override {
    // Registered before mu_ is taken, since wake() locks the same mutex. Destruction runs in
    // reverse, so the lock is released before the registration goes.
    auto reg = ctx.on_cancel([this] { wake(); });
    std::unique_lock lk(mu_);
    for (;;) {
      if (ctx.done()) return core::fail(*ctx.err());
      if (closed_) return core::fail("use of closed network connection");
      auto now = steady::now();
      if (now >= deadline_) return core::fail("i/o timeout", core::ErrorKind::timeout);
      if (now >= end_) {
        // Moved before the error is returned, so the client already sees the scripted standing
        // time when it handles the break. A close, timeout or cancellation leaves the clock alone.
        if (clock_ != nullptr) clock_->advance(stood_);
        return core::fail("unexpected EOF");
      }
      // Sleeps to the nearer of the two times; the loop then checks everything again, which covers
      // spurious wake-ups and a deadline changed meanwhile.
      cv_.wait_until(lk, std::min(deadline_, end_));
    }
  }
  core::Status WriteText(std::string_view, WsDeadline) override { return {}; }
  core::Status WritePing(WsDeadline) override { return {}; }
  core::Status WriteClose(int, std::string_view, WsDeadline) override { return {}; }
  void SetReadDeadline(WsDeadline d) override {
    std::lock_guard lk(mu_);
    deadline_ = d;
    cv_.notify_all();
  }
  void SetPingHandler(std::function<void(std::string_view)>) override {}
  void SetPongHandler(std::function<void(std::string_view)>) override {}
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // Taking the lock closes a gap: without it, a cancellation between the reader's ctx.done() check
  // and its wait would notify nobody, and the read would sleep on to its end or deadline.
  void wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  steady::time_point end_;
  core::ManualClock* clock_;
  steady::duration stood_;
  steady::time_point deadline_ = steady::time_point::max();
  bool closed_ = false;
};

// json401 counts as the server's own refusal of the key. proxy401 and www401 carry a challenge
// header and so do not, and refused stands for a connection that got no HTTP response at all.
enum class Answer { accept, json401, proxy401, www401, refused };

HandshakeResponse response_for(Answer a) {
  switch (a) {
    case Answer::json401: return {401, {{"Content-Type", "Application/JSON; charset=utf-8"}}, R"({"error":"no"})"};
    case Answer::proxy401:
      return {401, {{"Content-Type", "application/json"}, {"Proxy-Authenticate", "Basic realm=\"p\""}}, "{}"};
    case Answer::www401: return {401, {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Bearer"}}, "{}"};
    default: return {};
  }
}

// One dial the script expects: which authentication, the answer, and the wall-clock time that
// passes before the next attempt (lastHeaderTry compares against it).
struct Step {
  const char* kind;  // "header" or "legacy"
  Answer answer;
  std::chrono::minutes then_advance{0};
  steady::duration stood{0};  // on the monotonic clock, before an accepted connection breaks
};

// Plays a script of dials; when it is used up, cancels the run.
class ScriptedDialer {
 public:
  ScriptedDialer(std::vector<Step> steps, core::Context ctx, core::ManualClock& clock)
      : steps_(std::move(steps)), ctx_(std::move(ctx)), clock_(clock) {}

  // Plays one step per call. A wrong authentication mode only records a test failure and the
  // script goes on, so the later dials are still checked.
  core::Result<std::unique_ptr<WsConn>> operator()(const core::Context&, const std::string& url,
                                                   const DialOptions& opts, HandshakeResponse* resp) {
    std::lock_guard lk(mu_);
    // The key in the query string marks legacy mode. The header check below cannot tell the modes
    // apart, as the header goes out in both.
    bool legacy = url.find("key=") != std::string::npos;
    dials_.push_back(legacy ? "legacy" : "header");
    EXPECT_TRUE(std::ranges::any_of(opts.headers, [](auto& h) { return h.first == "X-Agent-Key" && h.second == kKey; }))
        << "headers are sent in both modes";
    // This dial was already recorded above, so the list ends with one entry beyond the script,
    // which run_script takes off.
    if (index_ >= steps_.size()) {
      ctx_.cancel();
      return core::fail(core::cancelled_error());
    }
    const Step& s = steps_[index_++];
    EXPECT_EQ(dials_.back(), s.kind) << "dial " << index_;
    clock_.advance(s.then_advance);
    // A life of 0s lets the first read fail, so an accepted step ends by itself and the client
    // dials the next one. Only the manual clock shows the connection as having stood longer.
    if (s.answer == Answer::accept) return std::unique_ptr<WsConn>(std::make_unique<FakeConn>(0s, &clock_, s.stood));
    *resp = response_for(s.answer);
    if (s.answer == Answer::refused) return core::fail("dial tcp 10.0.0.1:443: connect: connection refused");
    return core::fail("websocket: bad handshake");
  }

  std::vector<std::string> dials() const {
    std::lock_guard lk(mu_);
    return dials_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Step> steps_;
  size_t index_ = 0;
  std::vector<std::string> dials_;
  // A copy that shares its cancellation with the run's context: cancelling here stops Client::Run
  // and ends the wait in run_script.
  core::Context ctx_;
  core::ManualClock& clock_;
};

class NoDispatcher : public CommandDispatcher {
 public:
  core::Result<core::ojson> Dispatch(const core::Context&, const Message&) override { return core::ojson(); }
};

// A back-off of 1 to 2 ms keeps scripts of several dials short. Reads and pings get 5 s, far
// beyond the zero life of scripted connections, so the scripted break comes first.
ClientTimings tiny_timings() {
  ClientTimings t;
  t.initial_backoff = 1ms;
  t.max_backoff = 2ms;
  t.read_deadline = 5s;
  t.ping_period = 5s;
  return t;
}

struct RunResult {
  std::vector<std::string> dials;
  std::vector<std::string> connected_modes;  // "auth" of each "websocket connected"
  std::vector<std::string> failures;         // "error" of each "websocket connection failed"
  size_t legacy_warnings = 0;
  size_t header_back = 0;
  std::vector<logger::Record> records;
};

RunResult run_script(std::vector<Step> steps, ClientTimings timings = tiny_timings()) {
  LogCapture logs;
  core::ManualClock clock;
  core::Context ctx;
  auth::Authenticator auth("agent-1", kKey, "machine-1");
  // Shared by the dialing lambda and this function, so dials() can be read after the run.
  // ScriptedDialer holds a mutex and cannot be copied into the lambda.
  auto dialer = std::make_shared<ScriptedDialer>(std::move(steps), ctx, clock);
  Client client(kServer, auth, std::make_shared<NoDispatcher>(), DialOptions{}, timings,
                [dialer](auto&&... a) { return (*dialer)(a...); }, clock);
  std::thread runner([&] { client.Run(ctx); });
  // False means the context ended, the dialer's signal that the script is used up. The 30 s only
  // bound a hanging run, and the cancel below then lets join() return.
  EXPECT_FALSE(ctx.wait_for(30s)) << "script did not finish";
  ctx.cancel();
  runner.join();

  RunResult r;
  r.records = logs->records();
  r.dials = dialer->dials();
  r.dials.pop_back();  // the dial that ended the script
  for (const auto& rec : logs->records()) {
    if (rec.msg == "websocket connected") r.connected_modes.push_back(attr_text(rec, "auth"));
    if (rec.msg == "websocket connection failed") r.failures.push_back(attr_text(rec, "error"));
    if (rec.msg.starts_with("websocket: Server akzeptiert die Header-Authentifizierung (X-Agent-Key) noch nicht"))
      ++r.legacy_warnings;
    if (rec.msg.starts_with("websocket: Server akzeptiert jetzt die Header-Authentifizierung")) ++r.header_back;
    for (const auto& a : rec.attrs) EXPECT_EQ(a.value.text().find(kKey), std::string::npos) << rec.msg;
  }
  return r;
}

const std::string kBoth =
    "header-auth abgelehnt (websocket: bad handshake) und legacy-query-auth ebenfalls fehlgeschlagen: ";
const std::string kUsedUp =
    "header-authentifizierung abgelehnt (websocket: bad handshake); der einmalige Legacy-Rueckfall wurde bereits "
    "erfolglos genutzt und wird nicht wiederholt";

TEST(ClientAuthTest, ModeStateMachine) {
  using Texts = std::vector<std::string>;
  const std::string refused = "dial tcp 10.0.0.1:443: connect: connection refused";
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    Texts modes;     // "auth" of each connection
    Texts failures;  // "error" of each failed attempt
    size_t legacy_warnings = 0;
    size_t header_back = 0;
  };
  // One attempt can take two dials, a refused header try and its legacy probe, and then gives one
  // error. In the "both refused" script the first two dials give kBoth, the next two give kUsedUp
  // each and the fifth connects: five dials, three failures. A failed probe leaves no legacy
  // warning, and the refused header retry after 30 minutes adds no second one.
  const Scenario scenarios[] = {
      {"headers accepted: no legacy",
       {{"header", Answer::accept}, {"header", Answer::accept}},
       {"header", "header"},
       {}},
      {"JSON 401: legacy, headers again only every 30 minutes",
       {
           {"header", Answer::json401},
           {"legacy", Answer::accept, 10min},
           {"legacy", Answer::accept, 19min},  // 29 minutes after the header try: not yet
           {"legacy", Answer::accept, 1min},
           {"header", Answer::json401},  // 30 minutes: headers again, still refused
           {"legacy", Answer::accept, 31min},
           {"header", Answer::accept},
           {"header", Answer::accept},
       },
       {"legacy-query", "legacy-query", "legacy-query", "legacy-query", "header", "header"},
       {},
       1,
       1},
      {"refusals that are not the server's never try legacy",
       {{"header", Answer::proxy401},
        {"header", Answer::www401},
        {"header", Answer::refused},
        {"header", Answer::accept}},
       {"header"},
       {"websocket: bad handshake", "websocket: bad handshake", refused}},
      {"both refused: the fallback is used up for the process",
       {{"header", Answer::json401},
        {"legacy", Answer::json401},
        {"header", Answer::json401},
        {"header", Answer::json401, 60min},
        {"header", Answer::accept}},
       {"header"},
       {kBoth + "websocket: bad handshake", kUsedUp, kUsedUp}},
      {"legacy failing otherwise may be probed again",
       {{"header", Answer::json401},
        {"legacy", Answer::refused},
        {"header", Answer::json401},
        {"legacy", Answer::accept}},
       {"legacy-query"},
       {kBoth + refused},
       1},
      {"in legacy mode, a server refusal of legacy goes back to headers with the fallback used",
       {{"header", Answer::json401},
        {"legacy", Answer::accept},
        {"legacy", Answer::json401},
        {"header", Answer::json401}},
       {"legacy-query"},
       {"legacy-query-auth fehlgeschlagen: websocket: bad handshake", kUsedUp},
       1},
      {"in legacy mode, any other legacy failure keeps legacy mode",
       {{"header", Answer::json401},
        {"legacy", Answer::accept},
        {"legacy", Answer::refused},
        {"legacy", Answer::accept}},
       {"legacy-query", "legacy-query"},
       {"legacy-query-auth fehlgeschlagen: " + refused},
       1},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The script ends only on a dial past its last step, so a run that finishes has played every
    // step. That extra dial is cancelled and shows in neither list.
    auto r = run_script(s.steps);
    EXPECT_EQ(r.connected_modes, s.modes);
    EXPECT_EQ(r.failures, s.failures);
    EXPECT_EQ(r.legacy_warnings, s.legacy_warnings);
    EXPECT_EQ(r.header_back, s.header_back);
  }
}

// A refusal counts as the server's only with status 401, a JSON content type and no challenge
// header; other failures must not open the legacy fallback. Each false case breaks at least one of
// these conditions, and header names and the media type match in any case.
TEST(ClientAuthTest, ServerAuthRejection) {
  struct Case {
    const char* name;
    HandshakeResponse resp;
    bool want;
  };
  const Case cases[] = {
      {"json 401", {401, {{"content-type", "application/json"}}, ""}, true},
      {"json with charset, any case", {401, {{"Content-Type", "Application/Json; charset=utf-8"}}, ""}, true},
      {"no content type", {401, {}, ""}, false},
      {"html", {401, {{"Content-Type", "text/html"}}, ""}, false},
      {"proxy challenge", {401, {{"Content-Type", "application/json"}, {"proxy-authenticate", "Basic"}}, ""}, false},
      {"www challenge", {401, {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Basic"}}, ""}, false},
      {"403", {403, {{"Content-Type", "application/json"}}, ""}, false},
      {"proxy 407", {407, {{"Content-Type", "application/json"}, {"Proxy-Authenticate", "Basic"}}, ""}, false},
      {"no response", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServerAuthRejection(c.resp), c.want) << c.name;
}

// Go-style duration text as the logger writes it, for the short durations of these tests.
steady::duration parse_duration(const std::string& s) {
  // Splits number and unit: "12.5ms" gives 12.5 and "ms", hence 12,500,000 ns. Only a single unit
  // works; "1m30s" leaves "m30s", which maps to -1 and fails the check below.
  size_t unit = s.find_first_not_of("0123456789.");
  double v = std::stod(s.substr(0, unit));
  std::string u = s.substr(unit);
  double ns = u == "ns" ? 1 : u == "µs" ? 1e3 : u == "ms" ? 1e6 : u == "s" ? 1e9 : -1;
  EXPECT_GT(ns, 0) << s;
  return std::chrono::nanoseconds(static_cast<int64_t>(v * ns));
}

TEST(ClientBackoffTest, DoublesToTheCapAndResetsAfterAStableConnection) {
  auto t = tiny_timings();
  t.initial_backoff = 10ms;
  t.max_backoff = 40ms;
  // Measured on the manual clock, so the 59min and 1h of the steps cost no real time. Exactly 1h
  // already counts as stable.
  t.stable_connection = 1h;
  auto r = run_script(
      {
          {"header", Answer::refused},  // failed connects: 10, 20, 40, 40
          {"header", Answer::refused},
          {"header", Answer::refused},
          {"header", Answer::refused},
          {"header", Answer::accept, {}, 59min},  // short of stable: the doubling goes on, capped
          {"header", Answer::accept, {}, 1h},     // stable: reset to 10, not doubled
          {"header", Answer::accept, {}, 0ms},    // 10, then doubling again
          {"header", Answer::accept, {}, 0ms},
      },
      t);
  ASSERT_EQ(r.dials.size(), 8u);
  std::vector<steady::duration> waits;
  for (const auto& rec : r.records)
    if (rec.msg == "websocket connection failed" || rec.msg == "websocket disconnected, will reconnect")
      waits.push_back(parse_duration(attr_text(rec, "wartezeit")));
  // The wait after each step: 10 doubles to 20 and 40 and stays there, also after the 59-minute
  // connection. The stable one drops it to 10, and the next wait is 10 again before doubling
  // resumes with 20.
  const std::vector<steady::duration> base = {10ms, 20ms, 40ms, 40ms, 40ms, 10ms, 10ms, 20ms};
  ASSERT_EQ(waits.size(), base.size());
  // A wait may exceed its base by less than a quarter. The ranges 10 to 12.5, 20 to 25 and 40 to
  // 50 ms do not overlap, so a wrong doubling step cannot pass. The cap of 40 bounds the base, not
  // the wait itself.
  for (size_t i = 0; i < base.size(); ++i) {
    EXPECT_GE(waits[i], base[i]) << i;
    EXPECT_LT(waits[i], base[i] + base[i] / 4) << i;
  }
  std::vector<std::string> stood;
  for (const auto& rec : r.records)
    if (rec.msg == "websocket disconnected, will reconnect") stood.push_back(attr_text(rec, "standzeit"));
  EXPECT_EQ(stood, (std::vector<std::string>{"59m0s", "1h0m0s", "0s", "0s"}));
}

// A client over one fake connection at a time, for Send, drops and the hook.
class ClientConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads and pings would stall for an hour: only cancellation and drops end a connection.
    auto timings = tiny_timings();
    timings.read_deadline = 1h;
    timings.ping_period = 1h;
    client_ = std::make_unique<Client>(
        kServer, auth_, std::make_shared<NoDispatcher>(), DialOptions{}, timings,
        [this](const core::Context&, const std::string&, const DialOptions&, HandshakeResponse*)
            -> core::Result<std::unique_ptr<WsConn>> {
          std::lock_guard lk(mu_);
          ++dials_;
          return std::unique_ptr<WsConn>(std::make_unique<FakeConn>(1h));
        });
  }
  // Cancels before joining, as the fake connection would otherwise hold the run for an hour.
  // joinable() covers tests that never started the run or joined it themselves.
  void TearDown() override {
    ctx_.cancel();
    if (runner_.joinable()) runner_.join();
  }
  void start() {
    runner_ = std::thread([this] { client_->Run(ctx_); });
  }
  // pred is called without mu_ held, so it may use dials().
  bool wait_until(const std::function<bool()>& pred) {
    for (auto end = steady::now() + 30s; steady::now() < end; std::this_thread::sleep_for(1ms))
      if (pred()) return true;
    return false;
  }
  int dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }

  LogCapture logs_;
  auth::Authenticator auth_{"agent-1", kKey, ""};
  core::Context ctx_;
  std::mutex mu_;
  int dials_ = 0;
  std::unique_ptr<Client> client_;
  std::thread runner_;
};

TEST_F(ClientConnTest, SendWithoutConnection) {
  auto st = client_->Send(Message{"heartbeat", "", "", "", core::ojson::object()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not connected");
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_FALSE(client_->is_connected());
}

TEST_F(ClientConnTest, ForceReconnectDropsOnceAndHookRunsPerConnection) {
  std::atomic<int> hooks{0}, drops{0};
  std::atomic<bool> connected_at_drop{false};
  client_->SetOnConnected([&] { ++hooks; });
  client_->SetOnDisconnected([&] {
    connected_at_drop = connected_at_drop || client_->IsConnected();
    ++drops;
  });
  start();
  ASSERT_TRUE(wait_until([&] { return client_->IsConnected(); }));
  EXPECT_EQ(drops, 0);
  client_->ForceReconnect("heartbeat stale");
  // IsConnected() alone could still be answering for the first connection; the second dial shows
  // that a new one was made. With a life of 1h, only the forced drop can have ended the first so
  // soon.
  ASSERT_TRUE(wait_until([&] { return dials() == 2 && client_->IsConnected(); }));
  // The hook may run a little after IsConnected() turns true, so its count is awaited, too.
  EXPECT_TRUE(wait_until([&] { return hooks == 2; }));
  EXPECT_EQ(drops, 1);
  EXPECT_FALSE(connected_at_drop);
  // The read loop's own drop of the same connection finds it no longer current: no second record.
  std::vector<std::string> reasons;
  for (const auto& r : logs_->records())
    if (r.msg == "websocket: Verbindung wird verworfen") reasons.push_back(attr_text(r, "grund"));
  EXPECT_EQ(reasons, (std::vector<std::string>{"heartbeat stale"}));
  // The end of the run drops the link once more, after the counters here are gone.
  client_->SetOnDisconnected(nullptr);
}

TEST_F(ClientConnTest, CancelEndsRunPromptly) {
  start();
  ASSERT_TRUE(wait_until([&] { return client_->IsConnected(); }));
  auto t0 = steady::now();
  ctx_.cancel();
  runner_.join();
  // The connection would end by itself only after about an hour, so half of that tells the two
  // causes apart without depending on the machine's speed.
  EXPECT_LT(steady::now() - t0, 30min) << "the read ended by itself, not by the cancellation";
  EXPECT_FALSE(client_->IsConnected());
}

}  // namespace
}  // namespace tlx::connection

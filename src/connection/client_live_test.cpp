// The client with the real transport against the development platform over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "connection/client.h"
#include "core/memory.h"
#include "core/strings.h"
#include "core/sync.h"
#include "devplatform/platform_server.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"

namespace tlx::connection {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using devplatform::PlatformServer;
using testsupport::attr_text;
using testsupport::LogCapture;
using testsupport::ScopedEnv;

// The fixture's platform and client share this key. TearDown searches the log records for this
// exact text, so it has to be a string that ordinary messages don't contain.
constexpr const char* kKey = "k3y-secret";

// Polls on the caller's thread, about every 2 ms, until pred holds or d has passed. pred may run
// many times, so it should only observe; several callers take a lock inside it.
bool eventually(const std::function<bool()>& pred, steady::duration d = 30s) {
  for (auto end = steady::now() + d; steady::now() < end; std::this_thread::sleep_for(2ms))
    if (pred()) return true;
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and pred runs once even when d is zero.
  return pred();
}

// Lets each test give the command handler as a lambda. The client runs every command in a task of
// its own, so fn may be called from several threads at once and must lock whatever it shares with
// the test.
class FnDispatcher : public CommandDispatcher {
 public:
  using Fn = std::function<core::Result<core::ojson>(const core::Context&, const Message&)>;
  explicit FnDispatcher(Fn fn) : fn_(std::move(fn)) {}
  core::Result<core::ojson> Dispatch(const core::Context& ctx, const Message& msg) override { return fn_(ctx, msg); }

 private:
  Fn fn_;
};

// Builds the frame by plain concatenation. Nothing is escaped, and payload is pasted in as raw
// JSON, so a string payload must bring its own quotes. command("1", "slow") gives
// {"type":"command","commandId":"1","command":"slow","payload":{}}.
std::string command(const std::string& id, const std::string& name, const std::string& payload = "{}") {
  return R"({"type":"command","commandId":")" + id + R"(","command":")" + name + R"(","payload":)" + payload + "}";
}

// Runs a platform and one client for each test. The client gets its timings and dial options when
// start() constructs it, so a test has to change timings_ or dial_ before calling start().
class ClientLiveTest : public ::testing::Test {
 protected:
  ClientLiveTest() {
    // A read would stall for an hour: only pings, drops and cancellation end it early.
    timings_.read_deadline = 1h;
    timings_.ping_period = 1s;
    timings_.write_wait = 2s;
    // Tiny back-offs keep the tests that force a reconnect quick.
    timings_.initial_backoff = 10ms;
    timings_.max_backoff = 50ms;
    // Keeps proxy variables of the machine running the tests from diverting the loopback
    // connection.
    dial_.use_env_proxy = false;
  }
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  // Stops the client and checks what holds after every test of this fixture: the stop is prompt,
  // the client ends up disconnected and the key never reached the log.
  void TearDown() override {
    // client_ is null when a test never started it or has already joined runner_ and destroyed the
    // client itself; joining a second time would throw.
    if (client_) {
      auto t0 = steady::now();
      // Cancel comes before Close because Run reconnects after a Close for as long as its context
      // is alive. The join must precede the destruction of runner_, since destroying a joinable
      // std::thread terminates the process.
      ctx_.cancel();
      client_->Close();
      runner_.join();
      // Half of the one-hour read deadline: far above any delay from a slow machine, yet low
      // enough to expose a stop that sat in a read until its deadline.
      EXPECT_LT(steady::now() - t0, 30min) << "stop waited for a read deadline";
      EXPECT_FALSE(client_->IsConnected());
    }
    for (const auto& r : logs_->records()) {
      // Also covers the legacy fallback, where the key is part of the request target: the logged
      // URL must not show it.
      EXPECT_EQ(r.msg.find(kKey), std::string::npos) << r.msg;
      for (const auto& a : r.attrs) EXPECT_EQ(a.value.text().find(kKey), std::string::npos) << r.msg << " " << a.key;
    }
  }

  // Call it at most once per test, as assigning to a running runner_ would terminate. The ASSERTs
  // return from start() only, so the test body goes on after a failure here.
  void start(FnDispatcher::Fn fn = [](const core::Context&, const Message&) -> core::Result<core::ojson> {
    return core::ojson("done");
  }, DialFunc dial = Dial) {
    client_ = std::make_unique<Client>(server_.url(), auth_, std::make_shared<FnDispatcher>(std::move(fn)), dial_,
                                       timings_, std::move(dial));
    runner_ = std::thread([this] { client_->Run(ctx_); });
    // Platform and client notice the new connection at different moments, so both sides are
    // awaited before the test goes on.
    ASSERT_TRUE(server_.WaitForAgents(1, 30s));
    ASSERT_TRUE(eventually([&] { return client_->IsConnected(); }));  // logged by then
  }

  // The data of the next "result" message, keyed by commandId.
  std::pair<std::string, core::ojson> next_result() {
    auto text = server_.NextMessage(30s);
    if (!text) return {"<none>", {}};
    auto m = DecodeMessage(*text);
    EXPECT_TRUE(m) << *text;
    if (!m) return {"<bad>", {}};
    EXPECT_EQ(m->Type, "result") << *text;
    return {m->CommandID, m->Data.value_or(core::ojson())};
  }

  // Counts records whose whole message equals msg, over the entire test so far; nothing resets the
  // count between steps.
  size_t count(const std::string& msg) const {
    return std::ranges::count_if(logs_->records(), [&](const auto& r) { return r.msg == msg; });
  }

  // Members are destroyed in reverse order, so client_ goes before auth_, which must outlive it,
  // and before the log capture. New members the client refers to belong above client_.
  LogCapture logs_;
  PlatformServer server_{{.agent_id = "agent-1", .agent_key = kKey}};
  auth::Authenticator auth_{"agent-1", kKey, "machine-1"};
  ClientTimings timings_;
  DialOptions dial_;
  core::Context ctx_;
  std::unique_ptr<Client> client_;
  std::thread runner_;
};

TEST_F(ClientLiveTest, ConnectsWithHeadersAndAnswersEveryKindOfOutcome) {
  // The handler runs on the client's command tasks while the test body reads payloads, hence the
  // mutex.
  std::mutex mu;
  std::vector<std::string> payloads;
  start([&](const core::Context&, const Message& m) -> core::Result<core::ojson> {
    {
      std::lock_guard lk(mu);
      payloads.push_back(m.Payload);
    }
    if (m.Command == "value") return core::ojson{{"pong", true}};
    if (m.Command == "none") return core::ojson();
    if (m.Command == "fails") return core::fail("nope");
    throw std::runtime_error("boom");
  });
  auto hs = server_.Handshakes().at(0);
  EXPECT_EQ(hs.auth, "header");
  EXPECT_EQ(hs.target, "/api/v1/agents/ws?agent_id=agent-1");
  EXPECT_TRUE(std::ranges::any_of(hs.headers, [](auto& h) { return h.first == "X-Agent-Machine-Id"; }));
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(logs_.attr("websocket connected", "auth"), "header");
  EXPECT_EQ(logs_.attr("websocket connected", "url"),
            "ws://127.0.0.1:" + std::to_string(server_.port()) + "/api/v1/agents/ws?agent_id=agent-1");

  struct Case {
    const char* name;
    const char* result;  // the data of the result message
  };
  // One row per way a handler can end: a value, an empty value, an error and an exception. name
  // serves as the command and, with "id-" in front, as the commandId, so the first row is sent as
  // id-value.
  const Case cases[] = {
      {"value", R"({"success":true,"result":{"pong":true}})"},
      {"none", R"({"success":true,"result":null})"},
      {"fails", R"({"success":false,"error":"nope"})"},
      {"throws", R"({"success":false,"error":"interner Fehler bei der Befehlsausfuehrung: boom"})"},
  };
  // An answer to this frame would be the next message, and the first next_result() below would
  // fail on it.
  server_.SendToAgent(R"({"type":"welcome","data":1})");  // not a command: ignored
  for (const auto& c : cases) {
    server_.SendToAgent(command(std::string("id-") + c.name, c.name, R"({"n":1})"));
    auto [id, data] = next_result();
    EXPECT_EQ(id, std::string("id-") + c.name);
    EXPECT_EQ(core::dump(data), c.result) << c.name;
  }
  {
    std::lock_guard lk(mu);
    // The handler sees the payload as the JSON text that was sent, once for each of the four
    // commands.
    EXPECT_EQ(payloads, std::vector<std::string>(4, R"({"n":1})"));
  }
  EXPECT_EQ(logs_.attr("command failed", "error"), "nope");
  EXPECT_EQ(logs_.attr("command panic abgefangen — Agent laeuft weiter", "panic"), "boom");
  EXPECT_EQ(logs_.attr("command panic abgefangen — Agent laeuft weiter", "commandId"), "id-throws");
  EXPECT_EQ(logs_.attr("command panic abgefangen — Agent laeuft weiter", "command"), "throws");
  EXPECT_NE(logs_.attr("command panic abgefangen — Agent laeuft weiter", "stack"), "");
  // Four commands, with the welcome frame not among them.
  EXPECT_EQ(count("command received"), 4u);
  EXPECT_EQ(server_.Handshakes().size(), 1u) << "the connection stays";
}

TEST_F(ClientLiveTest, FallsBackToLegacyWhenThePlatformRefusesHeaders) {
  // Must be set before start(), which already performs the first handshake.
  server_.SetRejectHeaderAuth(true);
  start();
  auto hs = server_.Handshakes();
  // The header attempt gets the 401 and the legacy attempt follows it. start() returns only after
  // the second, because a refused handshake leaves no connected agent. ASSERT guards the indexing
  // below.
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].status, 401);
  EXPECT_EQ(hs[1].auth, "legacy-query");
  EXPECT_NE(hs[1].target.find("key="), std::string::npos);
  EXPECT_EQ(logs_.attr("websocket connected", "auth"), "legacy-query");
  EXPECT_TRUE(logs_->find(
      "websocket: Server akzeptiert die Header-Authentifizierung (X-Agent-Key) noch nicht — Rueckfall auf Key im "
      "Query-String. Der API-Key steht damit weiterhin im Klartext in Proxy-Logs und ApiLogs.Query. Server-Update "
      "erforderlich (HandleWebSocket muss X-Agent-Key/X-Agent-Id lesen)."));
}

TEST_F(ClientLiveTest, ASlowCommandDoesNotHoldBackAQuickOne) {
  std::promise<void> release;
  // A shared_future, because the handler is stored in a std::function, which needs a copyable
  // callable; a plain future would make the lambda move-only.
  auto released = release.get_future().share();
  start([released](const core::Context&, const Message& m) -> core::Result<core::ojson> {
    if (m.Command == "slow") released.wait();
    return core::ojson(m.Command);
  });
  server_.SendToAgent(command("1", "slow"));
  server_.SendToAgent(command("2", "quick"));
  EXPECT_EQ(next_result().first, "2");
  release.set_value();
  EXPECT_EQ(next_result().first, "1");
}

// What large commands build adds up: they run one after the other, small ones beside them.
TEST_F(ClientLiveTest, LargeCommandsRunOneAfterTheOther) {
  std::promise<void> release;
  auto released = release.get_future().share();
  start([released](const core::Context&, const Message& m) -> core::Result<core::ojson> {
    if (m.CommandID == "L1") released.wait();
    return core::ojson(m.CommandID);
  });
  // The letters alone reach core::kGrosserPuffer, and the quotes make the payload a valid JSON
  // string.
  const std::string gross = "\"" + std::string(core::kGrosserPuffer, 'a') + "\"";
  server_.SendToAgent(command("L1", "x", gross));
  server_.SendToAgent(command("L2", "x", gross));
  server_.SendToAgent(command("S", "x"));
  // L1 is blocked and L2 must wait behind it, so only the small command can answer before the
  // release. Had L2 run beside L1, its result could have turned up here or ahead of L1 below.
  EXPECT_EQ(next_result().first, "S");
  release.set_value();
  EXPECT_EQ(next_result().first, "L1");
  EXPECT_EQ(next_result().first, "L2");
}

TEST_F(ClientLiveTest, MalformedFrameIsLoggedAndSkipped) {
  start();
  // The bad frame must cost neither the connection nor the next command: "after" is answered, and
  // the handshake count stays at one.
  server_.SendToAgent("{not json");
  server_.SendToAgent(command("after", "x"));
  EXPECT_EQ(next_result().first, "after");
  EXPECT_EQ(logs_.attr("failed to parse message", "raw"), "{not json");
  EXPECT_NE(logs_.attr("failed to parse message", "error"), "<absent>");
  EXPECT_EQ(server_.Handshakes().size(), 1u);
}

TEST_F(ClientLiveTest, CloseFramesEndTheConnectionAndOnlyUnusualCodesAreErrors) {
  start();
  struct Case {
    int code;
    bool logged;
  };
  // 4000 has to stay last: the error count adds up over the test, so the expected values 0, 0, 1
  // hold only in this order.
  const Case cases[] = {{1000, false}, {1001, false}, {4000, true}};
  // start() has made the first handshake, so the three closes lead to totals of 2, 3 and 4.
  size_t handshakes = 1;
  for (const auto& c : cases) {
    server_.CloseAll(c.code, "closing");
    ++handshakes;
    ASSERT_TRUE(server_.WaitForHandshakes(handshakes, 30s)) << c.code;
    // The next CloseAll needs a connected agent to close.
    ASSERT_TRUE(server_.WaitForAgents(1, 30s));
    EXPECT_EQ(count("websocket read error"), c.logged ? 1u : 0u) << c.code;
  }
  EXPECT_EQ(logs_.attr("websocket read error", "error"), "websocket: close 4000: closing");
}

TEST_F(ClientLiveTest, CloseSendsNormalClosureAndRunReconnects) {
  start();
  client_->Close();
  // ctx_ is still alive, so Run treats the close as a lost connection and dials again.
  ASSERT_TRUE(server_.WaitForHandshakes(2, 30s));
  EXPECT_EQ(server_.CloseCodes(), std::vector<int>{1000});
}

TEST_F(ClientLiveTest, SilentPlatformHitsTheReadDeadlineAndIsRedialled) {
  // Pings at 100 ms go unanswered, so nothing extends the 300 ms deadline. Both values must be set
  // before start().
  timings_.read_deadline = 300ms;
  timings_.ping_period = 100ms;
  server_.SetSilent(true);
  start();
  ASSERT_TRUE(server_.WaitForHandshakes(2, 30s));
  EXPECT_EQ(logs_.attr("websocket: Verbindung wird verworfen", "grund"), "Lese-Schleife beendet");
  // An expired deadline is reported through the discard message above, not as a read error.
  EXPECT_EQ(count("websocket read error"), 0u);
}

// The real connection, with the time of the last pong it passed on to the client.
class PongWatch : public WsConn {
 public:
  // Shared by the test and the connection, which the client owns and may destroy at any time.
  // last_pong is written on the client's side and read by the test, hence the mutex; it is empty
  // until the first pong.
  struct Seen {
    std::mutex mu;
    std::optional<steady::time_point> last_pong;
  };
  PongWatch(std::unique_ptr<WsConn> inner, std::shared_ptr<Seen> seen) : inner_(std::move(inner)), seen_(seen) {}
  core::Status ReadMessage(const core::Context& ctx, std::string& out) override { return inner_->ReadMessage(ctx, out); }
  core::Status WriteText(std::string_view text, WsDeadline d) override { return inner_->WriteText(text, d); }
  core::Status WritePing(WsDeadline d) override { return inner_->WritePing(d); }
  core::Status WriteClose(int code, std::string_view reason, WsDeadline d) override {
    return inner_->WriteClose(code, reason, d);
  }
  void SetReadDeadline(WsDeadline d) override { inner_->SetReadDeadline(d); }
  void SetPingHandler(std::function<void(std::string_view)> h) override { inner_->SetPingHandler(std::move(h)); }
  void SetPongHandler(std::function<void(std::string_view)> h) override {
    inner_->SetPongHandler([seen = seen_, h = std::move(h)](std::string_view payload) {
      // The client's own handler runs first, so a recorded time means that the client has already
      // dealt with that pong.
      h(payload);
      std::lock_guard lk(seen->mu);
      seen->last_pong = steady::now();
    });
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<WsConn> inner_;
  std::shared_ptr<Seen> seen_;
};

TEST_F(ClientLiveTest, PongsKeepAnIdleConnectionOpen) {
  // Pings far more often than the deadline, so that only a stall of nearly three seconds
  // could let it pass between two pongs.
  timings_.read_deadline = 3s;
  timings_.ping_period = 100ms;
  auto seen = std::make_shared<PongWatch::Seen>();
  start([](const core::Context&, const Message&) -> core::Result<core::ojson> { return core::ojson("done"); },
        [seen](const core::Context& ctx, const std::string& url, const DialOptions& o,
                   HandshakeResponse* resp) -> core::Result<std::unique_ptr<WsConn>> {
    // Uses the real Dial and wraps only a successful connection; a failure is passed on with its
    // error, so the client sees the same outcome as without the wrapper.
    auto c = Dial(ctx, url, o, resp);
    if (!c) return core::fail(c.error());
    return std::unique_ptr<WsConn>(std::make_unique<PongWatch>(std::move(*c), seen));
  });
  // Without a data message, the first connection outlives two read deadlines on pongs alone.
  auto connected = steady::now();
  // With a 3 s deadline this waits for a pong more than 6 s after start() returned, and allows 36
  // s for it. The single handshake checked below shows that those pongs came over the first
  // connection.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(seen->mu);
    return seen->last_pong && *seen->last_pong > connected + 2 * timings_.read_deadline;
  }, 2 * timings_.read_deadline + 30s));
  EXPECT_EQ(server_.Handshakes().size(), 1u);
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(count("websocket: Verbindung wird verworfen"), 0u);
}

TEST_F(ClientLiveTest, StopLeavesACommandThatIgnoresCancellationAndItOutlivesTheClient) {
  timings_.task_stop_wait = 100ms;
  std::promise<void> release;
  auto released = release.get_future().share();
  core::Notifier running;
  // released is captured by value, since the handler still uses it after the client is gone.
  // running may be a reference because the test waits for the notification before moving on.
  start([released, &running](const core::Context&, const Message&) -> core::Result<core::ojson> {
    running.notify();
    released.wait();  // deaf to the context
    return core::ojson("late");
  });
  server_.SendToAgent(command("deaf", "x"));
  // Without this wait the cancel could come before the command has started, and the test would not
  // exercise a running one.
  ASSERT_TRUE(running.wait(core::with_timeout(core::Context(), 30s)));

  // Run ends although the command still runs: it can only finish once released below.
  ctx_.cancel();
  // std::thread::join has no timeout, so it runs in a task whose future can be waited on with one.
  // It also leaves runner_ joined, as TearDown skips the join once client_ is reset.
  auto run_ended = std::async(std::launch::async, [this] { runner_.join(); });
  ASSERT_EQ(run_ended.wait_for(60s), std::future_status::ready) << "Run waited for the command";
  EXPECT_FALSE(client_->IsConnected());

  // The command finishes after the client is gone and tries to send its result.
  client_.reset();
  // Released only after the reset, so the command task finds the client destroyed. It must still
  // be able to report "not connected", which it does through state it shares with the client.
  release.set_value();
  ASSERT_TRUE(eventually([&] { return logs_->find("failed to send result").has_value(); }));
  EXPECT_EQ(logs_.attr("failed to send result", "commandId"), "deaf");
  EXPECT_EQ(logs_.attr("failed to send result", "error"), "not connected");
}

TEST_F(ClientLiveTest, OversizedFrameIsRefusedAndTheAgentReconnects) {
  // The limit is 65,536 bytes, while the string sent below has 102,400 letters.
  dial_.max_message_bytes = 64 << 10;
  start();
  server_.SendToAgent(command("big", "x", "\"" + std::string(100 << 10, 'a') + "\""));
  ASSERT_TRUE(server_.WaitForHandshakes(2, 30s));
  // The handshake alone may be counted before the agent is registered; the small command needs a
  // connected agent.
  ASSERT_TRUE(server_.WaitForAgents(1, 30s));
  server_.SendToAgent(command("small", "x"));
  EXPECT_EQ(next_result().first, "small");
}

TEST_F(ClientLiveTest, SendWhileReconnectingIsNotConnected) {
  timings_.initial_backoff = 1h;  // the first drop leaves the client waiting
  start();
  server_.DropAll();
  ASSERT_TRUE(eventually([&] { return !client_->IsConnected(); }));
  auto st = client_->Send(Message{"heartbeat", "", "", "", core::ojson::object()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not connected");
}

TEST_F(ClientLiveTest, SendLogWritesTheLogMessage) {
  start();
  // The half second shows that fractions survive and are written without trailing zeros: "43.5Z",
  // not "43.500Z".
  auto ts = core::SysTime(std::chrono::seconds(1792979803)) + 500ms;
  ASSERT_TRUE(client_->SendLog("warn", "disk almost full", "monitoring", ts));
  EXPECT_EQ(server_.NextMessage(30s),
            R"({"type":"log","data":{"level":"warn","message":"disk almost full","module":"monitoring",)"
            R"("timestamp":"2026-10-26T01:56:43.5Z"}})");
}

// An HTTP CONNECT proxy on loopback that tunnels every connection and records its targets.
class ConnectProxy {
 public:
  ConnectProxy() {
    EXPECT_NE(listener_.port(), 0);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The acceptor is joined first because it is the thread that adds to tunnels_; after that the
  // vector no longer changes and can be walked without a lock.
  ~ConnectProxy() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);  // stays readable: wakes every thread
    acceptor_.join();
    for (auto& t : tunnels_) t.join();
    ::close(wake_fd_);
  }
  std::string url() const { return "http://" + listener_.host_port(); }
  std::vector<std::string> targets() const {
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // Polling the wake descriptor together with the listener lets the destructor end a thread
      // that would otherwise block in accept.
      if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) tunnels_.emplace_back([this, fd] { tunnel(fd); });
    }
  }

  // Serves one client on its own thread: reads the CONNECT request, records its target, connects
  // there and relays bytes until either side ends or the proxy is destroyed.
  void tunnel(int client) {
    std::string head;
    char buf[16384];
    // The request head may arrive in pieces, so it is collected up to the blank line. A client
    // that leaves earlier is closed without recording a target.
    while (head.find("\r\n\r\n") == std::string::npos) {
      long n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(client);
      head.append(buf, static_cast<size_t>(n));
    }
    auto first = core::split(head.substr(0, head.find("\r\n")), " ");
    std::string target = first.size() == 3 && first[0] == "CONNECT" ? first[1] : "";
    {
      std::lock_guard lk(mu_);
      targets_.push_back(target);
    }
    auto colon = target.rfind(':');
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The target must be an IPv4 literal with a port: the part after the last colon is the number,
    // and inet_pton does no name lookup for the part before it.
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
      for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0 || p[2].revents != 0) break;
        // Handles one direction per round, the client first. If the other side is readable too,
        // its data stays in the socket and the next poll reports it again. A hang-up also lands
        // here and ends the loop through recv.
        int from = p[0].revents != 0 ? client : up;
        int to = from == client ? up : client;
        long n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(up);
    ::close(client);
  }

  testsupport::LoopbackListener listener_;
  int wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread acceptor_;
  std::vector<std::thread> tunnels_;  // accept thread only, joined after it ended
};

TEST(ClientProxyTest, ConnectsThroughTheEnvironmentsProxyUnlessExcluded) {
  struct Case {
    const char* name;
    std::optional<std::string> no_proxy;
    bool through_proxy;
  };
  const Case cases[] = {{"proxied", std::nullopt, true}, {"excluded by no_proxy", "localhost,127.0.0.1", false}};
  for (const auto& c : cases) {
    LogCapture logs;
    PlatformServer server({.agent_id = "agent-1", .agent_key = kKey});
    ASSERT_TRUE(server.Start());
    ConnectProxy proxy;
    // Set before the client is constructed, because the default dial options take the proxy from
    // the environment. Both spellings are listed so that a value inherited from the machine can't
    // change the route.
    ScopedEnv env({{"http_proxy", proxy.url()}, {"HTTP_PROXY", std::nullopt}, {"no_proxy", c.no_proxy},
                   {"NO_PROXY", std::nullopt}});
    auth::Authenticator auth("agent-1", kKey, "");
    // The empty function would throw if called, but this test sends no command. The dial options
    // are left at their defaults, unlike in the fixture, which turns the environment proxy off.
    Client client(server.url(), auth, std::make_shared<FnDispatcher>(nullptr));
    core::Context ctx;
    std::thread runner([&] { client.Run(ctx); });
    // EXPECT rather than ASSERT: an early return would destroy runner while it is still joinable
    // and terminate the process.
    EXPECT_TRUE(server.WaitForAgents(1, 30s)) << c.name;
    ctx.cancel();
    runner.join();
    std::vector<std::string> want;
    // Exactly one tunnel to the platform's port is expected, or none at all: in the excluded case
    // the empty list shows that the connection bypassed the proxy.
    if (c.through_proxy) want.push_back("127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(proxy.targets(), want) << c.name;
  }
}

}  // namespace
}  // namespace tlx::connection

// The transport over loopback against the development platform and scripted HTTP peers.
#include "connection/ws_transport.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <set>
#include <thread>

#include "core/sync.h"
#include "devplatform/platform_server.h"
#include "support/http_test_server.h"
#include "support/loopback_listener.h"

namespace tlx::connection {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using devplatform::PlatformServer;
using testsupport::ScopedEnv;
using testsupport::TestServer;

constexpr const char* kKey = "k3y-secret";

TEST(WsProxyTest, ChoosesTheProxyFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* host;
    const char* no_proxy;
    bool proxied;
  };
  const Case cases[] = {
      {"ws uses http_proxy", "ws", "platform.example", "", true},
      {"wss uses https_proxy", "wss", "platform.example", "", true},
      {"star", "ws", "platform.example", "*", false},
      {"exact host", "ws", "platform.example", "other.example, platform.example", false},
      {"domain covers subdomains", "ws", "eu.platform.example", "platform.example", false},
      {"no partial label match", "ws", "myplatform.example", "platform.example", true},
      {"leading dot: subdomains only", "ws", "platform.example", ".platform.example", true},
      {"leading dot matches subdomain", "ws", "eu.platform.example", ".platform.example", false},
      {"star dot", "ws", "eu.platform.example", "*.platform.example", false},
      {"case-insensitive", "ws", "Platform.Example", "PLATFORM.example", false},
      {"matching port", "ws", "platform.example", "platform.example:8080", false},
      {"other port", "ws", "platform.example", "platform.example:9090", true},
      {"ip", "ws", "10.1.2.3", "10.1.2.3", false},
      {"ip is not a suffix", "ws", "110.1.2.3", "10.1.2.3", true},
      {"ipv6", "ws", "[::1]", "::1", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"http_proxy", "http://proxy.local:3128"},
                   {"HTTP_PROXY", std::nullopt},
                   {"https_proxy", "http://tls-proxy.local:3128"},
                   {"HTTPS_PROXY", std::nullopt},
                   {"no_proxy", c.no_proxy},
                   {"NO_PROXY", std::nullopt}});
    auto got = ProxyFor(c.scheme, c.host, "8080");
    std::string want = !c.proxied ? "" : std::string(c.scheme) == "wss" ? "http://tls-proxy.local:3128"
                                                                          : "http://proxy.local:3128";
    EXPECT_EQ(got, want) << c.name;
  }
  ScopedEnv upper({{"http_proxy", std::nullopt}, {"HTTP_PROXY", "http://upper:1"}, {"no_proxy", std::nullopt},
                   {"NO_PROXY", "platform.example"}});
  EXPECT_EQ(ProxyFor("ws", "other.example", "80"), "http://upper:1");
  EXPECT_EQ(ProxyFor("ws", "platform.example", "80"), "");
}

class WsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::string ws_url(const std::string& path_query = "/api/v1/agents/ws?agent_id=agent-1") const {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + path_query;
  }
  DialOptions opts(bool with_key = true) const {
    DialOptions o;
    o.use_env_proxy = false;
    o.handshake_timeout = 30s;
    if (with_key) o.headers = {{"X-Agent-Id", "agent-1"}, {"X-Agent-Key", kKey}};
    return o;
  }
  std::unique_ptr<WsConn> dial(DialOptions o) {
    auto c = Dial(ctx_, ws_url(), o, nullptr);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }
  core::Error read_error(WsConn& c) {
    std::string text;
    auto st = c.ReadMessage(ctx_, text);
    EXPECT_FALSE(st) << "read " << text;
    return st ? core::Error() : st.error();
  }

  core::Context ctx_;
  PlatformServer server_{{.agent_id = "agent-1", .agent_key = kKey}};
};

TEST_F(WsTransportTest, ExchangesMessagesAndPings) {
  auto c = dial(opts());
  ASSERT_TRUE(c);
  ASSERT_TRUE(server_.WaitForAgents(1, 30s));
  auto hs = server_.Handshakes().at(0);
  EXPECT_EQ(hs.auth, "header");
  EXPECT_EQ(hs.target, "/api/v1/agents/ws?agent_id=agent-1");

  ASSERT_TRUE(c->WriteText(R"({"type":"heartbeat"})", steady::now() + 30s));
  EXPECT_EQ(server_.NextMessage(30s), R"({"type":"heartbeat"})");

  EXPECT_EQ(server_.SendToAgent("from platform"), 1u);
  std::string got;
  ASSERT_TRUE(c->ReadMessage(ctx_, got));
  EXPECT_EQ(got, "from platform");

  // The pong arrives while a read is pending, as in the client's read loop.
  std::atomic<int> pongs{0};
  c->SetPongHandler([&](std::string_view) { ++pongs; });
  std::thread reader([&] {
    std::string ignored;
    (void)c->ReadMessage(ctx_, ignored);
  });
  ASSERT_TRUE(c->WritePing(steady::now() + 30s));
  for (auto end = steady::now() + 30s; pongs == 0 && steady::now() < end;) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pongs, 1);
  c->Close();
  reader.join();
}

TEST_F(WsTransportTest, ConcurrentWritersAndPingsAreSerialisedInside) {
  auto c = dial(opts());
  ASSERT_TRUE(c);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(c->WriteText("m" + std::to_string(t * kEach + i), steady::now() + 30s));
        if (i % 5 == 0) {
          EXPECT_TRUE(c->WritePing(steady::now() + 30s));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> seen;
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto m = server_.NextMessage(30s);
    ASSERT_TRUE(m);
    seen.insert(*m);
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
}

// Frames of every size class the write path treats apart (small, Beast's masked 4 KiB chunks,
// more than one send gathers), queued in bursts.
std::vector<std::string> burst_frames() {
  const size_t sizes[] = {1, 125, 126, 4095, 4096, 4097, 9000, 65535, 65536, 70000, 300000};
  std::vector<std::string> frames;
  for (int round = 0; round < 3; ++round) {
    for (size_t n : sizes) {
      std::string f = std::to_string(frames.size()) + ":";
      f.resize(std::max(n, f.size()), static_cast<char>('a' + frames.size() % 26));
      frames.push_back(std::move(f));
    }
    for (int i = 0; i < 200; ++i) frames.push_back(std::to_string(frames.size()) + ":small");
  }
  return frames;
}

TEST_F(WsTransportTest, QueuedBurstsArriveWholeAndInOrder) {
  auto c = dial(opts());
  ASSERT_TRUE(c);
  auto frames = burst_frames();
  std::atomic<size_t> ok{0}, failed{0};
  std::thread other([&] {
    // Beside the queue: a batch writer and pings.
    for (int i = 0; i < 20; ++i) {
      std::vector<std::string> batch{"batch" + std::to_string(i) + "a", "batch" + std::to_string(i) + "b"};
      size_t written = 0;
      EXPECT_TRUE(c->WriteTexts(batch, steady::now() + 30s, written));
      EXPECT_TRUE(c->WritePing(steady::now() + 30s));
    }
  });
  for (const auto& f : frames) {
    c->WriteTextQueued(f, steady::now() + 30s, [&](core::Status st) { ++(st ? ok : failed); });
  }
  other.join();
  std::vector<std::string> got, batches;
  while (got.size() < frames.size() || batches.size() < 40) {
    auto m = server_.NextMessage(30s);
    ASSERT_TRUE(m) << got.size() << " frames, " << batches.size() << " batch frames";
    (m->starts_with("batch") ? batches : got).push_back(std::move(*m));
  }
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(got[i], frames[i]) << "frame " << i;
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(batches[2 * i], "batch" + std::to_string(i) + "a");
    EXPECT_EQ(batches[2 * i + 1], "batch" + std::to_string(i) + "b");
  }
  for (auto end = steady::now() + 30s; ok + failed < frames.size() && steady::now() < end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ok, frames.size());
  EXPECT_EQ(failed, 0u);
}

// A peer that pings after every message it reads: the answers have to find their way between
// the agent's gathered frames without tearing one.
TEST(WsGatherTest, PingsFromThePeerAreAnsweredAmidBursts) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  auto frames = burst_frames();
  std::vector<std::string> got;
  std::atomic<int> pongs{0};
  int pings = 0;
  std::string peer_error;
  std::thread peer([&] {
    try {
      net::ip::tcp::socket sock(ioc);
      acceptor.accept(sock);
      websocket::stream<net::ip::tcp::socket> ws(std::move(sock));
      ws.read_message_max(1u << 20);
      ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
      });
      ws.accept();
      while (got.size() < frames.size()) {
        boost::beast::flat_buffer buf;
        ws.read(buf);
        got.push_back(boost::beast::buffers_to_string(buf.data()));
        ws.ping({});
        ++pings;
      }
      // The answer to "end" comes behind the pongs of every ping before it.
      ws.write(net::buffer(std::string("end")));
      for (std::string m; m != "ack";) {
        boost::beast::flat_buffer buf;
        ws.read(buf);
        m = boost::beast::buffers_to_string(buf.data());
      }
      ws.close(websocket::close_code::normal);
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      ws.read(buf, ec);
    } catch (const std::exception& e) {
      peer_error = e.what();
    }
  });
  DialOptions o;
  o.use_env_proxy = false;
  core::Context ctx;
  auto c = Dial(ctx, "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", o, nullptr);
  ASSERT_TRUE(c) << c.error().text();
  auto& conn = **c;
  std::thread reader([&] {
    (void)conn.ReadMessages(ctx, [&](std::string&& m) {
      if (m == "end") conn.WriteTextQueued("ack", steady::now() + 30s, nullptr);
    });
  });
  std::atomic<size_t> ok{0};
  for (const auto& f : frames) conn.WriteTextQueued(f, steady::now() + 30s, [&](core::Status st) { ok += st ? 1 : 0; });
  reader.join();  // ends with the peer's close
  peer.join();
  EXPECT_EQ(peer_error, "");
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(got[i], frames[i]) << "frame " << i;
  EXPECT_EQ(pongs, pings);
  EXPECT_EQ(ok, frames.size());
}

TEST_F(WsTransportTest, StreamEndpointEchoes) {
  auto c = Dial(ctx_, ws_url("/api/v1/agents/ws/stream?agent_id=agent-1&session=s1"), opts(), nullptr);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->WriteText("line", steady::now() + 30s));
  std::string got;
  ASSERT_TRUE((*c)->ReadMessage(ctx_, got));
  EXPECT_EQ(got, "line");
}

TEST_F(WsTransportTest, RefusedHandshakesReportTheResponse) {
  struct Case {
    const char* name;
    std::function<void(PlatformServer&)> setup;
    std::string path_query;
    int status;
    const char* header;  // must be present in the response
  };
  const std::string legacy = "/api/v1/agents/ws?agent_id=agent-1&key=" + std::string(kKey);
  const Case cases[] = {
      {"header auth refused", [](PlatformServer& s) { s.SetRejectHeaderAuth(true); }, legacy, 401, "Content-Type"},
      {"authenticating proxy", [](PlatformServer& s) { s.SetProxyChallenge(true); }, legacy, 401,
       "Proxy-Authenticate"},
      {"unknown path", [](PlatformServer&) {}, "/elsewhere", 404, nullptr},
  };
  for (const auto& c : cases) {
    PlatformServer server({.agent_id = "agent-1", .agent_key = "other"});
    ASSERT_TRUE(server.Start());
    c.setup(server);
    HandshakeResponse resp;
    auto conn = Dial(ctx_, "ws://127.0.0.1:" + std::to_string(server.port()) + c.path_query, opts(), &resp);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().text(), "websocket: bad handshake") << c.name;
    EXPECT_EQ(resp.status, c.status) << c.name;
    if (c.header != nullptr) {
      EXPECT_TRUE(resp.header(c.header)) << c.name;
    }
  }
  PlatformServer server({.agent_id = "agent-1", .agent_key = "other"});
  ASSERT_TRUE(server.Start());
  HandshakeResponse resp;
  ASSERT_FALSE(Dial(ctx_, "ws://127.0.0.1:" + std::to_string(server.port()) + legacy, opts(), &resp));
  EXPECT_EQ(resp.header("content-type"), "application/json");
  EXPECT_EQ(resp.body, R"({"error":"invalid agent credentials"})");
  EXPECT_FALSE(resp.header("WWW-Authenticate"));
}

TEST_F(WsTransportTest, ReadEndsWithTheCloseFrame) {
  struct Case {
    int code;
    std::string reason;
    std::string text;
  };
  const Case cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "restart", "websocket: close 1001 (going away): restart"},
      {4000, "bye", "websocket: close 4000: bye"},
  };
  for (const auto& c : cases) {
    auto conn = dial(opts());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(server_.WaitForAgents(1, 30s));
    server_.CloseAll(c.code, c.reason);
    auto err = read_error(*conn);
    auto* frame = core::as<WsCloseFrame>(err);
    ASSERT_NE(frame, nullptr) << err.text();
    EXPECT_EQ(frame->code, c.code);
    EXPECT_EQ(frame->reason, c.reason);
    EXPECT_EQ(err.text(), c.text);
    conn.reset();
    for (auto end = steady::now() + 30s; !server_.Agents().empty() && steady::now() < end;)
      std::this_thread::sleep_for(1ms);
  }
}

TEST_F(WsTransportTest, HandedOverMessagesKeepTheirOrderAndArriveOnTheIoThread) {
  auto conn = dial(opts());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(server_.WaitForAgents(1, 30s));
  // Some of these are read ahead before the hand-over, some may not be: the order holds either way.
  for (int i = 1; i <= 3; ++i) server_.SendToAgent("m" + std::to_string(i));
  std::vector<std::string> got;
  std::set<std::thread::id> threads;
  std::atomic<bool> asked{false};
  std::thread closer;
  auto st = conn->ReadMessages(ctx_, [&](std::string&& m) {
    got.push_back(std::move(m));
    threads.insert(std::this_thread::get_id());
    if (got.size() == 3 && !asked.exchange(true)) {
      closer = std::thread([&] {
        for (int i = 4; i <= 5; ++i) server_.SendToAgent("m" + std::to_string(i));
        server_.CloseAll(4000, "bye");
      });
    }
  });
  if (closer.joinable()) closer.join();
  ASSERT_FALSE(st);
  auto* frame = core::as<WsCloseFrame>(st.error());
  ASSERT_NE(frame, nullptr) << st.error().text();
  EXPECT_EQ(frame->code, 4000);
  EXPECT_EQ(got, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST_F(WsTransportTest, OversizedMessageIsRefused) {
  auto o = opts();
  o.max_message_bytes = 1024;
  auto c = dial(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(server_.WaitForAgents(1, 30s));
  server_.SendToAgent(std::string(1025, 'x'));
  auto err = read_error(*c);
  EXPECT_TRUE(core::is<WsMessageTooBig>(err)) << err.text();
  EXPECT_EQ(err.text(), "websocket: read limit exceeded");
}

TEST_F(WsTransportTest, BlockedReadEnds) {
  struct Case {
    const char* name;
    std::function<void(WsConn&, core::Context&)> end;
    core::ErrorKind kind;
  };
  const Case cases[] = {
      {"read deadline moved to now from another thread",
       [](WsConn& c, core::Context&) { c.SetReadDeadline(steady::now()); }, core::ErrorKind::timeout},
      {"read deadline passes", [](WsConn& c, core::Context&) { c.SetReadDeadline(steady::now() + 50ms); },
       core::ErrorKind::timeout},
      {"close", [](WsConn& c, core::Context&) { c.Close(); }, core::ErrorKind::generic},
      {"context cancelled", [](WsConn&, core::Context& ctx) { ctx.cancel(); }, core::ErrorKind::cancelled},
  };
  server_.SetSilent(true);
  for (bool handed : {false, true})
  for (const auto& c : cases) {
    auto conn = dial(opts());
    ASSERT_TRUE(conn);
    core::Context ctx;
    std::string text;
    core::Status st;
    conn->SetReadDeadline(steady::now() + 1h);  // the stall that each way of ending cuts short
    std::thread reader([&] {
      st = handed ? conn->ReadMessages(ctx, [&](std::string&& m) { text = std::move(m); })
                  : conn->ReadMessage(ctx, text);
    });
    std::this_thread::sleep_for(20ms);  // let the read start; the outcome is the same if it has not
    auto t0 = steady::now();
    c.end(*conn, ctx);
    reader.join();
    EXPECT_LT(steady::now() - t0, 30min) << c.name;
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(core::is(st.error(), c.kind)) << c.name << ": " << st.error().text();
    EXPECT_FALSE(conn->WriteText("after", steady::now() + 1s)) << c.name;
  }
}

TEST_F(WsTransportTest, WriteDeadlineEndsAWriteAndTheConnection) {
  auto c = dial(opts());
  ASSERT_TRUE(c);
  // Far more than the socket buffers take at once, so the passed deadline strikes mid-write.
  auto st = c->WriteText(std::string(32u << 20, 'x'), steady::now() - 1ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), core::ErrorKind::timeout)) << st.error().text();
  EXPECT_FALSE(c->WritePing(steady::now() + 1s));
}

// A listening socket that never accepts: TCP connects, the handshake never gets an answer.
std::string black_hole_url(const testsupport::LoopbackListener& l) {
  return "ws://" + l.host_port() + "/api/v1/agents/ws";
}

TEST(WsDialTest, HandshakeTimeoutAndCancellation) {
  // The peer never answers: only the timeout can end the first dial.
  testsupport::LoopbackListener hole;
  DialOptions o;
  o.use_env_proxy = false;
  o.handshake_timeout = 200ms;
  auto r = Dial(core::Context(), black_hole_url(hole), o, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::ErrorKind::timeout)) << r.error().text();

  // Cancelled once the connection waits in the peer's queue, well before the hour's timeout.
  testsupport::LoopbackListener hole2;
  o.handshake_timeout = 1h;
  core::Context ctx;
  std::thread canceller([&] {
    pollfd p{hole2.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the dial never connected";
    ctx.cancel();
  });
  auto t0 = steady::now();
  r = Dial(ctx, black_hole_url(hole2), o, nullptr);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::ErrorKind::cancelled)) << r.error().text();
  EXPECT_LT(steady::now() - t0, 30min);
}

TEST(WsDialTest, UnreachableAndMalformed) {
  DialOptions o;
  o.use_env_proxy = false;
  auto r = Dial(core::Context(), "ws://127.0.0.1:1/api/v1/agents/ws?key=" + std::string(kKey), o, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:1: Connection refused");
  for (const char* bad : {"http://127.0.0.1/x", "not a url", "ws:///nohost"}) {
    auto m = Dial(core::Context(), bad, o, nullptr);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().text(), "websocket: malformed ws or wss URL") << bad;
  }
}

// Host names, not addresses: "localhost" comes from /etc/hosts and never reaches a name server.
TEST_F(WsTransportTest, DialsAHostName) {
  HandshakeResponse resp;
  auto c = Dial(ctx_, "ws://localhost:" + std::to_string(server_.port()) + "/api/v1/agents/ws?agent_id=agent-1",
                opts(), &resp);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(server_.WaitForAgents(1, 30s));
  EXPECT_EQ(server_.Handshakes().at(0).auth, "header");
}

// A lookup that stays in this process: the name server's refusal, or a name server that never
// answers. A real query for an unknown name could leave the machine.
struct ScriptedLookup {
  core::Notifier started;
  core::Context release;  // cancelled to let a hanging lookup return
  int answer = 0;         // EAI_* for a failure, 0 to hang until released
};

DialOptions with_lookup(const std::shared_ptr<ScriptedLookup>& l) {
  DialOptions o;
  o.use_env_proxy = false;
  o.lookup = [l](const char*, const char*, const addrinfo*, addrinfo** res) {
    *res = nullptr;
    l->started.notify();
    if (l->answer != 0) return l->answer;
    l->release.wait();
    return EAI_AGAIN;
  };
  return o;
}

TEST(WsDialTest, NameThatDoesNotResolve) {
  auto l = std::make_shared<ScriptedLookup>();
  l->answer = EAI_NONAME;
  auto r = Dial(core::Context(), "ws://tlx-no-such-host.invalid:8080/api/v1/agents/ws?key=" + std::string(kKey),
                with_lookup(l), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::string("dial tcp: lookup tlx-no-such-host.invalid: ") + ::gai_strerror(EAI_NONAME));
  EXPECT_FALSE(core::is(r.error(), core::ErrorKind::timeout));
}

TEST(WsDialTest, CancelOrHandshakeTimeoutEndsAHangingLookup) {
  struct Case {
    const char* name;
    bool cancel;  // else the handshake timeout
    core::ErrorKind kind;
  };
  for (const auto& c : {Case{"cancel", true, core::ErrorKind::cancelled},
                        Case{"handshake timeout", false, core::ErrorKind::timeout}}) {
    SCOPED_TRACE(c.name);
    auto l = std::make_shared<ScriptedLookup>();
    DialOptions o = with_lookup(l);
    o.handshake_timeout = c.cancel ? 1h : 200ms;
    core::Context ctx;
    auto dial = std::async(std::launch::async,
                           [&] { return Dial(ctx, "ws://platform.invalid:8080/api/v1/agents/ws", o, nullptr); });
    ASSERT_TRUE(l->started.wait(core::with_timeout(core::Context(), 30s)));
    if (c.cancel) ctx.cancel();
    // The lookup hangs until released below: the dial can only have ended without it.
    ASSERT_EQ(dial.wait_for(60s), std::future_status::ready);
    auto r = dial.get();
    l->release.cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), c.kind)) << r.error().text();
  }
}

TEST(WsDialTest, Tls) {
  TestServer tls(TestServer::Mode::tls);
  std::string url = "wss://127.0.0.1:" + std::to_string(tls.port()) + "/api/v1/agents/ws";
  DialOptions o;
  o.use_env_proxy = false;

  auto verified = Dial(core::Context(), url, o, nullptr);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().text().starts_with("tls: certificate verify failed")) << verified.error().text();

  // Without verification the TLS handshake passes and the scripted server's 404 comes back.
  o.verify_tls = false;
  HandshakeResponse resp;
  auto unverified = Dial(core::Context(), url, o, &resp);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().text(), "websocket: bad handshake");
  EXPECT_EQ(resp.status, 404);
  ASSERT_EQ(tls.received().size(), 1u);
  EXPECT_EQ(tls.received()[0].header("Upgrade"), "websocket");
}

TEST(WsDialTest, RefusingProxyIsReportedAsItsOwnResponse) {
  TestServer proxy;
  proxy.on("127.0.0.1:9", testsupport::Reply{407, {{"Proxy-Authenticate", "Basic realm=\"corp\""}}, "denied"});
  ScopedEnv env({{"http_proxy", "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port())},
                 {"no_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt}});
  HandshakeResponse resp;
  auto r = Dial(core::Context(), "ws://127.0.0.1:9/api/v1/agents/ws", DialOptions{}, &resp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "proxy: 407 X");
  EXPECT_EQ(resp.status, 407);
  EXPECT_EQ(resp.header("Proxy-Authenticate"), "Basic realm=\"corp\"");
  EXPECT_EQ(resp.body, "denied");
  ASSERT_EQ(proxy.received().size(), 1u);
  EXPECT_EQ(proxy.received()[0].method, "CONNECT");
  EXPECT_EQ(proxy.received()[0].header("Proxy-Authorization"), "Basic dXNlcjpwYSBzcw==");  // user:pa ss
}

}  // namespace
}  // namespace tlx::connection

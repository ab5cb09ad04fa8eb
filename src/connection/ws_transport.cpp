// The only file of the client that includes Boost.Beast. Each connection runs its I/O on a
// thread of its own, so that Beast's "one op of each kind at a time, all on one thread" rule
// holds whichever thread calls. That thread reads ahead into an inbox and writes data frames
// from a queue back to back: a busy link costs no thread hop per message.
#include "connection/ws_transport.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "core/systls.h"
#include "core/task.h"

namespace tlx::connection {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using steady = std::chrono::steady_clock;

constexpr size_t kMaxProxyBody = 64 << 10;

struct Target {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // as in the URL: brackets kept, port only when given
  std::string path_query;
};

core::Result<Target> parse_target(const std::string& url) {
  auto bad = [] { return core::fail("websocket: malformed ws or wss URL"); };
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return bad();
  Target t;
  if (u->scheme() == "wss") {
    t.tls = true;
  } else if (u->scheme() != "ws") {
    return bad();
  }
  t.host = u->host_address();
  if (t.host.empty()) return bad();
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  // The text of the port only: the URL may carry a key.
  if (auto p = core::parse_port(t.port); !p) return core::fail(core::wrap(p.error(), "websocket: malformed ws or wss URL"));
  t.host_header = u->encoded_host_and_port();
  t.path_query = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path_query += "?" + std::string(u->encoded_query());
  return t;
}

struct Proxy {
  std::string host, port;
  std::string authorization;  // "Basic …" from the proxy URL's user information
};

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

core::Result<Proxy> parse_proxy(std::string text) {
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = boost::urls::parse_uri(text);
  // Only the scheme is named: the rest may hold a password.
  if (!u || u->host_address().empty()) return core::fail("proxy: invalid proxy URL");
  if (u->scheme() != "http") return core::fail("proxy: unsupported proxy scheme " + std::string(u->scheme()));
  Proxy p{u->host_address(), u->has_port() ? std::string(u->port()) : "80", {}};
  if (auto port = core::parse_port(p.port); !port) return core::fail(core::wrap(port.error(), "proxy: invalid proxy URL"));
  if (u->has_userinfo()) p.authorization = "Basic " + base64(u->user() + ":" + u->password());
  return p;
}

// getaddrinfo on a thread of its own, so that a cancelled context or the handshake deadline
// need not wait for a slow name server; an abandoned lookup finishes on its own.
core::Result<std::vector<tcp::endpoint>> resolve(const core::Context& ctx, const std::string& host,
                                                 const std::string& port, WsDeadline deadline,
                                                 const DialOptions& opts) {
  error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (!ec) {
    auto p = core::parse_port(port);
    if (!p) return core::fail(p.error());
    return std::vector<tcp::endpoint>{{addr, *p}};
  }

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  auto l = std::make_shared<Lookup>();
  std::thread([l, host, port, lookup = opts.lookup] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = lookup ? lookup(host.c_str(), port.c_str(), &hints, &res)
                    : ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::vector<tcp::endpoint> eps;
    for (auto* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      eps.push_back(ep);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    {
      std::lock_guard lk(l->mu);
      l->rc = rc;
      l->endpoints = std::move(eps);
      l->done = true;
    }
    l->cv.notify_all();
  }).detach();

  auto reg = ctx.on_cancel([l] {
    std::lock_guard lk(l->mu);  // orders the wake-up after the waiter's predicate check
    l->cv.notify_all();
  });
  std::unique_lock lk(l->mu);
  l->cv.wait_until(lk, deadline, [&] { return l->done || ctx.done(); });
  if (ctx.done()) return core::fail(*ctx.err());
  if (!l->done) return core::fail("websocket: handshake timed out", core::ErrorKind::timeout);
  if (l->rc != 0) return core::fail("dial tcp: lookup " + host + ": " + ::gai_strerror(l->rc));
  if (l->endpoints.empty()) return core::fail("dial tcp: lookup " + host + ": no addresses");
  return std::move(l->endpoints);
}

// Beast hands each frame (and each 4 KiB of a masked one) to the layer below on its own; on a
// busy link that is a system call per frame. Between the WebSocket stream and the socket (or
// TLS), this layer gathers: while corked, writes complete at once into a buffer that uncork
// sends in one piece; otherwise a write completes once its bytes have reached the layer below,
// as with a plain socket, behind whatever is being sent. Everything runs on the I/O thread.
template <class NextLayer>
class GatherStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  // What asio's TLS stream asks of the layer below it.
  using lowest_layer_type = typename NextLayer::socket_type;
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) { write_some(b, std::move(handler)); }, token, buffers);
  }

  void cork() { corked_ = true; }
  void uncork() {
    corked_ = false;
    flush();
  }
  size_t buffered() const { return buf_.size(); }

  // done once everything written so far has reached the layer below, with the error that
  // stopped it otherwise. Never runs inside the call.
  void when_flushed(net::any_completion_handler<void(error_code)> done) {
    waiters_.push_back(std::move(done));
    if (!busy_ && buf_.empty()) notify(failed_);
  }

 private:
  struct Held {
    net::any_completion_handler<void(error_code, size_t)> handler;
    size_t n = 0;
  };

  template <class Buffers, class Handler>
  void write_some(const Buffers& buffers, Handler&& handler) {
    size_t n = net::buffer_size(buffers);
    if (failed_ || n == 0) {
      net::post(get_executor(), net::append(std::forward<Handler>(handler), failed_, size_t{0}));
      return;
    }
    size_t old = buf_.size();
    buf_.resize(old + n);
    net::buffer_copy(net::buffer(buf_.data() + old, n), buffers);
    if (corked_) {
      net::post(get_executor(), net::append(std::forward<Handler>(handler), error_code{}, n));
      return;
    }
    held_.push_back({std::forward<Handler>(handler), n});
    flush();
  }

  // A write whose caller waits (held_) goes out even while corked: that caller may be what
  // the corking side waits for.
  void flush() {
    if (busy_ || buf_.empty() || (corked_ && held_.empty())) return;
    busy_ = true;
    out_.swap(buf_);
    buf_.clear();
    flight_.swap(held_);
    net::async_write(next_, net::buffer(out_), [this](error_code ec, size_t) { flushed(ec); });
  }

  void flushed(error_code ec) {
    busy_ = false;
    // A large frame's buffer is not kept for the rest of the connection.
    if (out_.capacity() > kKeepBytes) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    std::vector<Held> done;
    done.swap(flight_);
    if (ec) {
      failed_ = ec;
      buf_.clear();
      for (auto& h : held_) done.push_back(std::move(h));
      held_.clear();
    }
    for (auto& h : done) std::move(h.handler)(ec, ec ? size_t{0} : h.n);
    flush();
    if (!busy_ && buf_.empty()) notify(failed_);
  }

  void notify(error_code ec) {
    std::vector<net::any_completion_handler<void(error_code)>> ws;
    ws.swap(waiters_);
    for (auto& w : ws) net::post(get_executor(), net::append(std::move(w), ec));
  }

  static constexpr size_t kKeepBytes = 256 << 10;

  NextLayer next_;
  std::string buf_, out_;
  std::vector<Held> held_, flight_;
  std::vector<net::any_completion_handler<void(error_code)>> waiters_;
  bool corked_ = false;
  bool busy_ = false;
  error_code failed_;
};

template <class NextLayer>
void teardown(beast::role_type role, GatherStream<NextLayer>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

// Whatever is still gathered (a close frame) goes out before the connection is shut.
template <class NextLayer, class Handler>
void async_teardown(beast::role_type role, GatherStream<NextLayer>& s, Handler&& handler) {
  s.when_flushed([role, &s, h = std::forward<Handler>(handler)](error_code) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(h));
  });
}

// Why the connection was shut from our side.
enum class Cause { none, read_deadline, cancelled, local_close, write_timeout, handshake_timeout };

// A ping's or close's wait for its operation on the I/O thread.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  bool finished_io = false;  // I/O thread only: the operation has completed
  bool timed_out = false;    // this operation's own deadline passed
  Cause cause = Cause::none;  // the connection's shutdown cause when the operation completed

  void finish(error_code e) {
    finished_io = true;
    {
      std::lock_guard lk(mu);
      ec = e;
      done = true;
    }
    cv.notify_all();
  }
  error_code wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return ec;
  }
};

std::string close_code_text(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return {};
  }
}

core::Error close_frame_error(const websocket::close_reason& cr) {
  WsCloseFrame f;
  f.code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
  f.reason = std::string(cr.reason.data(), cr.reason.size());
  std::string text = "websocket: close " + std::to_string(f.code);
  if (auto name = close_code_text(f.code); !name.empty()) text += " (" + name + ")";
  if (!f.reason.empty()) text += ": " + f.reason;
  return core::Error::with_detail(std::move(text), std::move(f));
}

template <bool Tls>
class BeastConn final : public WsConn {
  using Gather = GatherStream<beast::tcp_stream>;
  using Next = std::conditional_t<Tls, beast::ssl_stream<Gather>, Gather>;

 public:
  explicit BeastConn(const DialOptions& opts)
      : ssl_ctx_(make_ssl_ctx(opts.verify_tls)), ws_(make_stream(ioc_, ssl_ctx_)), read_timer_(ioc_) {}

  ~BeastConn() override {
    net::post(ioc_, [this] { shut(Cause::local_close); });
    work_.reset();
    io_thread_.join();
  }

  // Runs the whole opening on the calling thread; the I/O thread starts only afterwards.
  core::Status Open(const core::Context& ctx, const Target& t, const std::optional<Proxy>& proxy,
                    const DialOptions& opts, HandshakeResponse* resp_out) {
    WsDeadline deadline = steady::now() + opts.handshake_timeout;
    const std::string& conn_host = proxy ? proxy->host : t.host;
    const std::string& conn_port = proxy ? proxy->port : t.port;
    auto endpoints = resolve(ctx, conn_host, conn_port, deadline, opts);
    if (!endpoints) return core::fail(endpoints.error());

    net::steady_timer watchdog(ioc_, deadline);
    watchdog.async_wait([this](error_code ec) {
      if (!ec) shut(Cause::handshake_timeout);
    });
    // Posted, so it touches the stream only on the thread that runs ioc_; if it arrives after
    // the opening, the check of ctx below fails the dial anyway.
    auto reg = ctx.on_cancel([this] { net::post(ioc_, [this] { shut(Cause::cancelled); }); });

    std::optional<core::Error> failure;
    net::co_spawn(ioc_, open_steps(t, *endpoints, conn_host + ":" + conn_port, proxy, opts, resp_out, failure),
                  [&](std::exception_ptr ep) {
                    watchdog.cancel();
                    if (ep) failure = core::Error("websocket: handshake failed unexpectedly");
                  });
    try {
      ioc_.run();
    } catch (const std::exception& e) {
      failure = core::Error(std::string("websocket: ") + e.what());
    }
    reg.reset();
    if (ctx.done()) return core::fail(*ctx.err());
    if (cause_ == Cause::handshake_timeout) {
      if (resp_out != nullptr) *resp_out = {};
      return core::fail("websocket: handshake timed out after " + std::to_string(opts.handshake_timeout.count()) +
                            "ms",
                        core::ErrorKind::timeout);
    }
    if (failure) return core::fail(*failure);
    if (closed_) return core::fail("websocket: handshake interrupted");
    start(opts);
    return {};
  }

  core::Status ReadMessage(const core::Context& ctx, std::string& out) override {
    if (ctx.done()) return core::fail(*ctx.err());
    core::CancelRegistration reg;  // outlives lk: unregistering may wait for the callback
    std::unique_lock lk(in_mu_);
    if (inbox_.empty() && !read_done_) {
      lk.unlock();
      reg = ctx.on_cancel([this] { net::post(ioc_, [this] { shut(Cause::cancelled); }); });
      lk.lock();
      in_cv_.wait(lk, [&] { return !inbox_.empty() || read_done_; });
    }
    if (!inbox_.empty()) {
      out = std::move(inbox_.front());
      inbox_.pop_front();
      inbox_bytes_ -= out.size();
      bool resume = read_paused_ && !inbox_full();
      if (resume) read_paused_ = false;
      lk.unlock();
      if (resume) net::post(ioc_, [this] { read_next(); });
      return {};
    }
    lk.unlock();
    return read_end(ctx);
  }

  core::Status ReadMessages(const core::Context& ctx, const std::function<void(std::string&&)>& on_message) override {
    if (ctx.done()) return core::fail(*ctx.err());
    auto reg = ctx.on_cancel([this] { net::post(ioc_, [this] { shut(Cause::cancelled); }); });
    // On the I/O thread, so that what was read ahead goes out before anything read later.
    net::post(ioc_, [this, &on_message] {
      std::deque<std::string> early;
      bool resume = false;
      {
        std::lock_guard lk(in_mu_);
        early.swap(inbox_);
        inbox_bytes_ = 0;
        resume = read_paused_ && !read_done_;
        read_paused_ = false;
        if (!read_done_) deliver_ = &on_message;
      }
      for (auto& m : early) on_message(std::move(m));
      {
        std::lock_guard lk(in_mu_);
        handed_over_ = true;
      }
      in_cv_.notify_all();
      if (resume) read_next();
    });
    {
      std::unique_lock lk(in_mu_);
      in_cv_.wait(lk, [&] { return handed_over_ && read_done_; });
    }
    reg.reset();
    return read_end(ctx);
  }

  core::Status WriteText(std::string_view text, WsDeadline deadline) override {
    size_t written = 0;
    return write_texts(&text, 1, deadline, written);
  }

  void WriteTextQueued(std::string text, WsDeadline deadline, std::function<void(core::Status)> done) override {
    auto w = std::make_unique<PendingWrite>();
    w->owned = std::move(text);
    w->text = w->owned;
    w->deadline = deadline;
    w->done = std::move(done);
    bool post = false;
    Cause cause = Cause::none;
    {
      std::lock_guard lk(wq_mu_);
      cause = wq_cause_;
      if (!wq_closed_) {
        wq_.push_back(w.release());
        post = !pump_active_;
        pump_active_ = true;
      }
    }
    if (w) {
      if (w->done) w->done(core::fail(io_error("write", net::error::operation_aborted, false, cause)));
      return;
    }
    if (post) net::post(ioc_, [this] { pump(); });
  }

  core::Status WriteTexts(std::span<const std::string> texts, WsDeadline deadline, size_t& written) override {
    std::vector<std::string_view> views(texts.begin(), texts.end());
    return write_texts(views.data(), views.size(), deadline, written);
  }

  core::Status WritePing(WsDeadline deadline) override {
    std::lock_guard lk(ping_mu_);
    return run_write("ping", deadline, [this](auto handler) { ws_.async_ping({}, handler); });
  }

  core::Status WriteClose(int code, std::string_view reason, WsDeadline deadline) override {
    std::lock_guard lk(close_mu_);
    websocket::close_reason cr;
    cr.code = static_cast<uint16_t>(code);
    cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.max_size()));  // a frame holds 123 bytes
    return run_write("close", deadline, [this, cr](auto handler) { ws_.async_close(cr, handler); });
  }

  // Pushing the deadline later costs no hop: the armed timer finds the new deadline when it
  // fires and waits again. Only an earlier deadline re-arms it.
  void SetReadDeadline(WsDeadline deadline) override {
    int64_t ns = deadline.time_since_epoch().count();
    read_deadline_ns_.store(ns);
    if (ns >= read_armed_ns_.load()) return;
    net::post(ioc_, [this] { arm_read_timer(); });
  }

  void SetPingHandler(std::function<void(std::string_view)> on_ping) override {
    std::lock_guard lk(handler_mu_);
    on_ping_ = std::move(on_ping);
  }
  void SetPongHandler(std::function<void(std::string_view)> on_pong) override {
    std::lock_guard lk(handler_mu_);
    on_pong_ = std::move(on_pong);
  }

  void Close() override {
    net::post(ioc_, [this] { shut(Cause::local_close); });
  }

 private:
  static std::optional<ssl::context> make_ssl_ctx(bool verify) {
    if constexpr (!Tls) {
      (void)verify;
      return std::nullopt;
    } else {
      std::optional<ssl::context> c(std::in_place, ssl::context::tls_client);
      c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      // Without a store, verification fails later, with its reason.
      core::system_roots_laden(c->native_handle());
      c->set_verify_mode(verify ? ssl::verify_peer : ssl::verify_none);
      return c;
    }
  }
  static websocket::stream<Next> make_stream(net::io_context& ioc, std::optional<ssl::context>& c) {
    if constexpr (Tls) {
      return websocket::stream<Next>(ioc, *c);
    } else {
      (void)c;
      return websocket::stream<Next>(ioc);
    }
  }

  net::awaitable<void> open_steps(const Target& t, const std::vector<tcp::endpoint>& endpoints,
                                  std::string conn_hostport, const std::optional<Proxy>& proxy,
                                  const DialOptions& opts, HandshakeResponse* resp_out,
                                  std::optional<core::Error>& failure) {
    error_code ec;
    auto with_ec = net::redirect_error(net::use_awaitable, ec);
    auto& tcp_stream = beast::get_lowest_layer(ws_);

    co_await tcp_stream.async_connect(endpoints, with_ec);
    if (ec) {
      failure = core::Error("dial tcp " + conn_hostport + ": " + ec.message());
      co_return;
    }
    // Results and log messages are small writes in a row: Nagle would hold each second one for an ACK.
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);
    ec = {};
    if (proxy) {
      std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
      co_await http::async_write(tcp_stream, req, with_ec);
      beast::flat_buffer buf;
      http::response_parser<http::string_body> parser;
      parser.body_limit(kMaxProxyBody);
      if (!ec) co_await http::async_read_header(tcp_stream, buf, parser, with_ec);
      if (ec) {
        failure = core::Error("proxy: " + ec.message());
        co_return;
      }
      if (parser.get().result_int() != 200) {
        if (!parser.is_done()) co_await http::async_read(tcp_stream, buf, parser, with_ec);
        const auto& res = parser.get();
        fill(resp_out, res);
        failure = core::Error("proxy: " + std::to_string(res.result_int()) + " " + std::string(res.reason()));
        co_return;
      }
    }
    if constexpr (Tls) {
      auto& tls = ws_.next_layer();
      error_code ip_ec;
      net::ip::make_address(t.host, ip_ec);
      if (ip_ec) SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
      if (opts.verify_tls) tls.set_verify_callback(ssl::host_name_verification(t.host));
      co_await tls.async_handshake(ssl::stream_base::client, with_ec);
      if (ec) {
        failure = core::Error("tls: " + ec.message());
        co_return;
      }
    }
    ws_.set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    res.result(0u);  // stays 0 unless an HTTP answer arrived
    co_await ws_.async_handshake(res, t.host_header, t.path_query, with_ec);
    if (ec) {
      if (res.result_int() != 0) {
        fill(resp_out, res);
        failure = core::Error("websocket: bad handshake");
      } else {
        failure = core::Error("websocket: handshake: " + ec.message());
      }
    }
  }

  template <class Response>
  static void fill(HandshakeResponse* out, const Response& res) {
    if (out == nullptr) return;
    out->status = static_cast<int>(res.result_int());
    for (const auto& f : res) out->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out->body = res.body();
  }

  void start(const DialOptions& opts) {
    ws_.read_message_max(opts.max_message_bytes);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::function<void(std::string_view)> h;
      {
        std::lock_guard lk(handler_mu_);
        if (kind == websocket::frame_type::ping) h = on_ping_;
        if (kind == websocket::frame_type::pong) h = on_pong_;
      }
      if (h) h(std::string_view(payload.data(), payload.size()));
    });
    max_message_bytes_ = opts.max_message_bytes;
    ioc_.restart();
    net::post(ioc_, [this] { read_next(); });
    work_.emplace(net::make_work_guard(ioc_));
    io_thread_ = core::Task("ws-io", [this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {  // a throwing callback must not stop the thread that every call waits on
        }
      }
    });
  }

  // Runs one write-type operation under a deadline whose expiry shuts the connection.
  template <class Start>
  core::Status run_write(const char* op, WsDeadline deadline, Start start_op) {
    auto c = std::make_shared<Completion>();
    net::post(ioc_, [this, c, deadline, start_op] {
      if (closed_) {
        c->cause = cause_;
        return c->finish(net::error::operation_aborted);
      }
      auto timer = std::make_shared<net::steady_timer>(ioc_, deadline);
      timer->async_wait([this, c](error_code ec) {
        if (ec || c->finished_io) return;
        c->timed_out = true;
        shut(Cause::write_timeout);
      });
      start_op([this, c, timer](error_code ec) {
        timer->cancel();
        c->cause = cause_;
        c->finish(ec);
      });
    });
    error_code ec = c->wait();
    if (!ec) return {};
    return core::fail(io_error(op, ec, c->timed_out, c->cause));
  }

  static core::Error io_error(const char* op, error_code ec, bool timed_out, Cause cause) {
    std::string prefix = std::string("websocket ") + op + ": ";
    if (timed_out || (std::string_view(op) == "read" && cause == Cause::read_deadline))
      return core::Error(prefix + "i/o timeout", core::ErrorKind::timeout);
    if (cause != Cause::none) return core::Error(prefix + "use of closed network connection");
    if (ec == websocket::error::closed) return core::Error(prefix + "close sent");
    return core::Error(prefix + ec.message());
  }

  // How reading ended, once it has.
  core::Status read_end(const core::Context& ctx) {
    std::unique_lock lk(in_mu_);
    error_code ec = read_ec_;
    websocket::close_reason close = read_close_;
    Cause cause = read_cause_;
    lk.unlock();
    if (ec == websocket::error::closed) return core::fail(close_frame_error(close));
    if (ctx.done()) return core::fail(*ctx.err());
    if (ec == websocket::error::message_too_big)
      return core::fail(core::Error::with_detail("websocket: read limit exceeded", WsMessageTooBig{}));
    return core::fail(io_error("read", ec, false, cause));
  }

  // --- reading ahead (I/O thread) ---

  // Bounds what a platform that sends faster than the agent reads can make it hold.
  bool inbox_full() const { return inbox_.size() >= kInboxMessages || inbox_bytes_ >= max_message_bytes_; }

  void read_next() {
    if (closed_) return end_reading(net::error::operation_aborted);
    // Straight into the text that is handed on: no second copy of a message, and no buffer that
    // keeps the size of the largest one for the rest of the connection.
    rbuf_.emplace(rtext_, std::numeric_limits<size_t>::max());  // the bound is read_message_max
    ws_.async_read(*rbuf_, [this](error_code ec, size_t) {
      rbuf_.reset();
      std::string text = std::move(rtext_);
      rtext_ = std::string();
      if (ec) return end_reading(ec);
      if (deliver_ != nullptr) {
        (*deliver_)(std::move(text));
        return read_next();
      }
      bool pause = false;
      {
        std::lock_guard lk(in_mu_);
        inbox_bytes_ += text.size();
        inbox_.push_back(std::move(text));
        pause = read_paused_ = inbox_full();
      }
      in_cv_.notify_one();
      if (!pause) read_next();
    });
  }

  void end_reading(error_code ec) {
    {
      std::lock_guard lk(in_mu_);
      if (read_done_) return;
      read_done_ = true;
      deliver_ = nullptr;
      read_ec_ = ec;
      read_cause_ = cause_;
      if (ec == websocket::error::closed) read_close_ = ws_.reason();
    }
    in_cv_.notify_all();
  }

  void arm_read_timer() {
    if (closed_) return;
    int64_t ns = read_deadline_ns_.load();
    if (steady::now().time_since_epoch().count() >= ns) return shut(Cause::read_deadline);
    if (ns >= read_armed_ns_.load()) return;  // the armed timer fires first and looks again
    read_armed_ns_.store(ns);
    read_timer_.expires_at(steady::time_point(steady::duration(ns)));
    read_timer_.async_wait([this](error_code ec) {
      if (ec) return;  // re-armed or shut
      read_armed_ns_.store(kUnarmed);
      arm_read_timer();
    });
  }

  // --- the write queue ---

  // A data frame waiting for the I/O thread, owned by the writer, which waits for all of its own;
  // or, without a batch, owned by the queue, with its own text and a function for the outcome.
  struct Batch;
  struct PendingWrite {
    std::string_view text;
    WsDeadline deadline;
    Batch* batch = nullptr;
    error_code ec;
    bool timed_out = false;
    Cause cause = Cause::none;
    std::string owned;
    std::function<void(core::Status)> done;
  };
  struct Batch {
    std::mutex mu;
    std::condition_variable cv;
    size_t open = 0;
  };

  core::Status write_texts(const std::string_view* texts, size_t n, WsDeadline deadline, size_t& written) {
    written = 0;
    if (n == 0) return {};
    Batch batch;
    batch.open = n;
    std::vector<PendingWrite> writes(n);
    for (size_t i = 0; i < n; ++i) {
      writes[i].text = texts[i];
      writes[i].deadline = deadline;
      writes[i].batch = &batch;
    }
    bool post = false;
    {
      std::lock_guard lk(wq_mu_);
      if (wq_closed_) return core::fail(io_error("write", net::error::operation_aborted, false, wq_cause_));
      for (auto& w : writes) wq_.push_back(&w);
      post = !pump_active_;
      pump_active_ = true;
    }
    if (post) net::post(ioc_, [this] { pump(); });
    {
      std::unique_lock lk(batch.mu);
      batch.cv.wait(lk, [&] { return batch.open == 0; });
    }
    for (const auto& w : writes) {
      if (w.ec) return core::fail(io_error("write", w.ec, w.timed_out, w.cause));
      ++written;
    }
    return {};
  }

  void finish_write(PendingWrite* w, error_code ec) {
    w->ec = ec;
    w->cause = cause_;
    if (w->batch == nullptr) {
      std::unique_ptr<PendingWrite> own(w);
      if (own->done) own->done(ec ? core::fail(io_error("write", ec, own->timed_out, own->cause)) : core::Status{});
      return;
    }
    Batch* b = w->batch;
    // Notified under the lock: the writer may free the batch as soon as it can take it.
    std::lock_guard lk(b->mu);
    if (--b->open == 0) b->cv.notify_one();
  }

  Gather& gather() {
    if constexpr (Tls) {
      return ws_.next_layer().next_layer();
    } else {
      return ws_.next_layer();
    }
  }

  // Frames go to Beast one at a time, each into the corked gather layer; when the queue is
  // empty (or enough is gathered) they go out in one send, and only then are their writers
  // told: a frame counts as written when the socket has it, as before.
  void pump() {
    PendingWrite* w = nullptr;
    {
      std::lock_guard lk(wq_mu_);
      if (!wq_.empty() && gather().buffered() < kBatchBytes) {
        w = wq_.front();
        wq_.pop_front();
      } else if (wq_.empty() && batch_.empty()) {
        pump_active_ = false;
        return;
      }
    }
    if (w == nullptr) return send_batch();
    if (closed_) {
      finish_write(w, net::error::operation_aborted);
      return net::post(ioc_, [this] { pump(); });
    }
    writing_ = w;
    arm_write_timer(w->deadline);
    gather().cork();
    ws_.text(true);
    ws_.async_write(net::buffer(w->text.data(), w->text.size()), [this, w](error_code ec, size_t) {
      writing_ = nullptr;
      if (ec) {
        finish_write(w, ec);
      } else {
        batch_.push_back(w);
      }
      pump();
    });
  }

  void send_batch() {
    gather().uncork();
    gather().when_flushed([this](error_code ec) {
      std::vector<PendingWrite*> done;
      done.swap(batch_);
      for (auto* w : done) finish_write(w, ec);
      pump();
    });
  }

  // The earliest deadline of the frames not yet in the socket.
  std::optional<WsDeadline> write_deadline() const {
    std::optional<WsDeadline> d;
    if (writing_ != nullptr) d = writing_->deadline;
    for (const auto* w : batch_) {
      if (!d || w->deadline < *d) d = w->deadline;
    }
    return d;
  }

  void arm_write_timer(WsDeadline d) {
    if (write_timer_armed_ && write_timer_at_ <= d) return;
    write_timer_armed_ = true;
    write_timer_at_ = d;
    write_timer_.expires_at(d);
    write_timer_.async_wait([this](error_code ec) {
      if (ec) return;
      write_timer_armed_ = false;
      if (closed_) return;
      auto due = write_deadline();
      if (!due) return;
      if (steady::now() < *due) return arm_write_timer(*due);
      if (writing_ != nullptr) writing_->timed_out = true;
      for (auto* b : batch_) b->timed_out = true;
      shut(Cause::write_timeout);
    });
  }

  // I/O thread only.
  void shut(Cause why) {
    if (closed_) return;
    closed_ = true;
    cause_ = why;
    read_timer_.cancel();
    write_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
    std::deque<PendingWrite*> queued;
    {
      std::lock_guard lk(wq_mu_);
      wq_closed_ = true;
      wq_cause_ = why;
      queued.swap(wq_);
    }
    for (auto* w : queued) {
      w->timed_out = why == Cause::write_timeout;
      finish_write(w, net::error::operation_aborted);
    }
  }

  static constexpr size_t kInboxMessages = 1024;
  // What one send carries at most: enough to gather a burst of results and log records.
  static constexpr size_t kBatchBytes = 64 << 10;
  static constexpr int64_t kUnarmed = std::numeric_limits<int64_t>::max();

  net::io_context ioc_{1};
  std::optional<ssl::context> ssl_ctx_;  // before ws_, which refers to it
  websocket::stream<Next> ws_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_{ioc_};
  std::string rtext_;
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> rbuf_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  core::Task io_thread_;
  size_t max_message_bytes_ = 0;

  // I/O thread only (and the opening thread, before the I/O thread exists).
  bool closed_ = false;
  Cause cause_ = Cause::none;
  PendingWrite* writing_ = nullptr;
  std::vector<PendingWrite*> batch_;  // in Beast's hands, written into the gather layer
  bool write_timer_armed_ = false;
  WsDeadline write_timer_at_{};

  // Steady-clock nanoseconds: the deadline, and when the armed timer fires (kUnarmed: not armed).
  std::atomic<int64_t> read_deadline_ns_{kUnarmed};
  std::atomic<int64_t> read_armed_ns_{kUnarmed};

  std::mutex in_mu_;  // the inbox and how reading ended
  std::condition_variable in_cv_;
  std::deque<std::string> inbox_;
  size_t inbox_bytes_ = 0;
  bool read_paused_ = false;
  bool read_done_ = false;
  bool handed_over_ = false;  // ReadMessages took over what was read ahead
  // Set by ReadMessages on the I/O thread; only the I/O thread reads it.
  const std::function<void(std::string&&)>* deliver_ = nullptr;
  error_code read_ec_;
  Cause read_cause_ = Cause::none;
  websocket::close_reason read_close_;

  std::mutex wq_mu_;  // the write queue
  std::deque<PendingWrite*> wq_;
  bool pump_active_ = false;  // a pump is posted or writing; it runs until the queue is empty
  bool wq_closed_ = false;
  Cause wq_cause_ = Cause::none;

  std::mutex ping_mu_, close_mu_;  // one operation of each kind at a time
  std::mutex handler_mu_;
  std::function<void(std::string_view)> on_ping_, on_pong_;
};

template <bool Tls>
core::Result<std::unique_ptr<WsConn>> open(const core::Context& ctx, const Target& t,
                                           const std::optional<Proxy>& proxy, const DialOptions& opts,
                                           HandshakeResponse* resp_out) {
  auto conn = std::make_unique<BeastConn<Tls>>(opts);
  if (auto st = conn->Open(ctx, t, proxy, opts, resp_out); !st) return core::fail(st.error());
  return std::unique_ptr<WsConn>(std::move(conn));
}

}  // namespace

core::Result<std::unique_ptr<WsConn>> Dial(const core::Context& ctx, const std::string& url, const DialOptions& opts,
                                           HandshakeResponse* resp_out) {
  if (resp_out != nullptr) *resp_out = {};
  if (ctx.done()) return core::fail(*ctx.err());
  auto t = parse_target(url);
  if (!t) return core::fail(t.error());
  std::optional<Proxy> proxy;
  if (opts.use_env_proxy) {
    if (auto text = ProxyFor(t->tls ? "wss" : "ws", t->host, t->port); !text.empty()) {
      auto p = parse_proxy(text);
      if (!p) return core::fail(p.error());
      proxy = std::move(*p);
    }
  }
  return t->tls ? open<true>(ctx, *t, proxy, opts, resp_out) : open<false>(ctx, *t, proxy, opts, resp_out);
}

}  // namespace tlx::connection

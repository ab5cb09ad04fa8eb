// All I/O runs on one thread; the public methods post onto it (or run inline when called
// from it, as the message callback does).
#include "devplatform/platform_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tlx::devplatform {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr const char* kMainPath = "/api/v1/agents/ws";
constexpr const char* kStreamPath = "/api/v1/agents/ws/stream";
constexpr size_t kMaxRequestBody = 1 << 20;

// One accepted TCP connection: plain HTTP until an upgrade, then a WebSocket.
struct Conn {
  uint64_t id = 0;
  std::optional<beast::tcp_stream> tcp;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  bool stream = false;  // the stream endpoint: echoes
  std::string session;
  bool silent = false;
  std::deque<std::pair<std::string, bool>> outq;  // frame, binary
  bool writing = false;

  beast::tcp_stream& lowest() { return ws ? ws->next_layer() : *tcp; }
  void shut() {
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }
};

std::map<std::string, std::string> query_params(std::string_view target) {
  std::map<std::string, std::string> out;
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return out;
  for (auto p : u->params()) out.emplace(p.key, p.value);  // decodes '+' as space in form encoding
  return out;
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

struct PlatformServer::Impl {
  explicit Impl(PlatformServerOptions o) : opts(std::move(o)) {}

  const PlatformServerOptions opts;
  net::io_context ioc{1};  // first member: destroyed last, after everything bound to it
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;
  bool started = false;

  // I/O thread only.
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t next_id = 1;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Handshake> handshakes;
  std::vector<int> close_codes;
  std::map<uint64_t, AgentConnection> agents;
  std::deque<std::string> messages;
  std::deque<StreamMessage> stream_messages;
  std::function<void(uint64_t, const std::string&)> on_message;
  std::function<void(const StreamMessage&)> on_stream_message;
  HttpHandler http_handler;
  std::map<std::string, std::string> more_agents;  // identifier -> key
  bool reject_header = false, reject_legacy = false, proxy_challenge = false, silent = false;

  template <class F>
  auto locked(F f) const {
    std::lock_guard lk(mu);
    return f();
  }

  // Runs fn on the I/O thread and waits for it.
  template <class F>
  auto on_io(F fn) -> decltype(fn()) {
    if (!started || ioc.get_executor().running_in_this_thread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    net::post(ioc, [&task] { task(); });
    return fut.get();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket s = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      s.set_option(tcp::no_delay(true), ec);  // as a real platform's server does
      auto c = std::make_shared<Conn>();
      c->id = next_id++;
      c->tcp.emplace(std::move(s));
      conns[c->id] = c;
      net::co_spawn(ioc, serve(c), net::detached);
    }
  }

  net::awaitable<void> serve(std::shared_ptr<Conn> c) {
    error_code ec;
    auto with_ec = net::redirect_error(net::use_awaitable, ec);
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      co_await http::async_read(*c->tcp, buf, parser, with_ec);
      if (ec) break;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        co_await serve_websocket(c, std::move(req));
        break;
      }
      auto res = http_reply(req);
      co_await http::async_write(*c->tcp, res, with_ec);
      if (ec || !res.keep_alive()) break;
    }
    if (!c->ws) c->shut();
    conns.erase(c->id);
  }

  http::response<http::string_body> http_reply(const http::request<http::string_body>& req) {
    HttpHandler h = locked([&] { return http_handler; });
    HttpReply r{404, {{"Content-Type", "text/plain"}}, "404 page not found\n"};
    if (h) {
      HttpHeaders headers;
      for (const auto& f : req) headers.emplace_back(f.name_string(), f.value());
      r = h(std::string(req.method_string()), std::string(req.target()), headers, req.body());
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = std::move(r.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  // The authentication the request passes, empty if none.
  std::string authenticate(const http::request<http::string_body>& req, bool& challenge) {
    auto [rej_header, rej_legacy, chal] =
        locked([&] { return std::tuple(reject_header, reject_legacy, proxy_challenge); });
    challenge = chal;
    if (chal) return {};
    auto known = [&](std::string_view id, std::string_view key) {
      if (key.empty()) return false;
      if (id == opts.agent_id) return key == opts.agent_key;
      return locked([&] {
        auto it = more_agents.find(std::string(id));
        return it != more_agents.end() && it->second == key;
      });
    };
    if (!rej_header && known(req["X-Agent-Id"], req["X-Agent-Key"])) return "header";
    auto q = query_params(req.target());
    if (opts.allow_legacy_query && !rej_legacy && q.contains("key") && known(q["agent_id"], q["key"]))
      return "legacy-query";
    return {};
  }

  net::awaitable<void> serve_websocket(std::shared_ptr<Conn> c, http::request<http::string_body> req) {
    error_code ec;
    auto with_ec = net::redirect_error(net::use_awaitable, ec);
    Handshake hs{std::string(req.target()), {}, 0, {}, std::chrono::steady_clock::now()};
    for (const auto& f : req) hs.headers.emplace_back(f.name_string(), f.value());

    std::string path = path_of(req.target());
    bool challenge = false;
    std::string auth = authenticate(req, challenge);
    std::optional<http::response<http::string_body>> refusal;
    if (path != kMainPath && path != kStreamPath) {
      refusal.emplace(http::status::not_found, req.version());
      refusal->body() = "404 page not found\n";
    } else if (challenge) {
      refusal.emplace(http::status::unauthorized, req.version());
      refusal->set(http::field::proxy_authenticate, "Basic realm=\"proxy\"");
      refusal->body() = "proxy authentication required\n";
    } else if (auth.empty()) {
      refusal.emplace(http::status::unauthorized, req.version());
      refusal->set(http::field::content_type, "application/json");
      refusal->body() = R"({"error":"invalid agent credentials"})";
    }
    hs.status = refusal ? static_cast<int>(refusal->result_int()) : 101;
    hs.auth = refusal ? "" : auth;
    locked([&] { handshakes.push_back(hs); });
    cv.notify_all();
    if (refusal) {
      refusal->keep_alive(false);
      refusal->prepare_payload();
      co_await http::async_write(*c->tcp, *refusal, with_ec);
      co_return;
    }

    c->stream = path == kStreamPath;
    c->ws.emplace(std::move(*c->tcp));
    c->tcp.reset();
    co_await c->ws->async_accept(req, with_ec);
    if (ec) co_return;
    auto q = query_params(req.target());
    std::string agent_id = auth == "header" ? std::string(req["X-Agent-Id"]) : q["agent_id"];
    if (c->stream) c->session = q["session"];
    locked([&] {
      agents[c->id] = AgentConnection{c->id, agent_id, auth, c->stream, c->session};
      c->silent = silent;
    });
    cv.notify_all();

    if (c->silent) {
      // Takes the bytes off the socket without the WebSocket layer, which would answer pings.
      char sink[4096];
      while (!ec) co_await c->ws->next_layer().async_read_some(net::buffer(sink), with_ec);
    } else {
      beast::flat_buffer buf;
      for (;;) {
        co_await c->ws->async_read(buf, with_ec);
        if (ec == websocket::error::closed) locked([&] { close_codes.push_back(c->ws->reason().code); });
        if (ec) break;
        std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (c->stream) {
          deliver_stream({c->id, c->session, text});
          enqueue(c, std::move(text));
        } else {
          deliver(c->id, std::move(text));
        }
      }
    }
    locked([&] { agents.erase(c->id); });
    cv.notify_all();
    if (c->stream) {
      auto cb = locked([&] { return on_stream_message; });
      if (cb) cb({c->id, c->session, ""});
    }
    c->shut();
  }

  void deliver_stream(StreamMessage m) {
    auto cb = locked([&] { return on_stream_message; });
    if (cb) cb(m);
    locked([&] { stream_messages.push_back(std::move(m)); });
    cv.notify_all();
  }

  void deliver(uint64_t id, std::string text) {
    auto cb = locked([&] { return on_message; });
    if (cb) cb(id, text);
    locked([&] { messages.push_back(std::move(text)); });
    cv.notify_all();
  }

  void enqueue(const std::shared_ptr<Conn>& c, std::string text, bool binary = false) {
    c->outq.emplace_back(std::move(text), binary);
    pump(c);
  }

  void pump(const std::shared_ptr<Conn>& c) {
    if (c->writing || c->outq.empty() || !c->ws) return;
    c->writing = true;
    c->ws->text(!c->outq.front().second);
    c->ws->async_write(net::buffer(c->outq.front().first), [this, c](error_code ec, size_t) {
      c->writing = false;
      c->outq.pop_front();
      if (ec) {
        c->outq.clear();
        return;
      }
      pump(c);
    });
  }

  // The open WebSocket connections; I/O thread only.
  std::vector<std::shared_ptr<Conn>> websockets(bool include_streams) const {
    std::vector<std::shared_ptr<Conn>> out;
    for (const auto& [id, c] : conns)
      if (c->ws && c->ws->is_open() && (include_streams || !c->stream)) out.push_back(c);
    return out;
  }
};

PlatformServer::PlatformServer(PlatformServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

PlatformServer::~PlatformServer() { Stop(); }

core::Status PlatformServer::Start() {
  auto& im = *impl_;
  error_code ec;
  tcp::endpoint ep(net::ip::address_v4::loopback(), im.opts.port);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return core::fail("devplatform: listen on 127.0.0.1:" + std::to_string(im.opts.port) + ": " + ec.message());
  im.port = im.acceptor.local_endpoint().port();
  net::co_spawn(im.ioc, im.accept_loop(), net::detached);
  im.started = true;
  im.thread = std::thread([&im] {
    for (;;) {
      try {
        im.ioc.run();
        return;
      } catch (...) {  // a throwing HTTP handler must not stop the server
      }
    }
  });
  return {};
}

void PlatformServer::Stop() {
  auto& im = *impl_;
  if (!im.thread.joinable()) return;
  // Closing the acceptor and every socket ends every coroutine, and with them run().
  net::post(im.ioc, [&im] {
    error_code ec;
    im.acceptor.close(ec);
    for (auto& [id, c] : im.conns) c->shut();
  });
  im.thread.join();
  im.started = false;
}

uint16_t PlatformServer::port() const { return impl_->port; }

std::string PlatformServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<AgentConnection> PlatformServer::Agents() const {
  return impl_->locked([&] {
    std::vector<AgentConnection> out;
    for (const auto& [id, a] : impl_->agents) out.push_back(a);
    return out;
  });
}

std::vector<Handshake> PlatformServer::Handshakes() const {
  return impl_->locked([&] { return impl_->handshakes; });
}

std::vector<int> PlatformServer::CloseCodes() const {
  return impl_->locked([&] { return impl_->close_codes; });
}

bool PlatformServer::WaitForHandshakes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->handshakes.size() >= n; });
}

bool PlatformServer::WaitForAgents(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->agents.begin(), impl_->agents.end(),
                                             [](const auto& kv) { return !kv.second.stream; })) >= n;
  });
}

std::optional<std::string> PlatformServer::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->messages.empty(); })) return std::nullopt;
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

std::optional<StreamMessage> PlatformServer::NextStreamMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->stream_messages.empty(); })) return std::nullopt;
  StreamMessage m = std::move(impl_->stream_messages.front());
  impl_->stream_messages.pop_front();
  return m;
}

void PlatformServer::SetOnStreamMessage(std::function<void(const StreamMessage&)> cb) {
  impl_->locked([&] { impl_->on_stream_message = std::move(cb); });
}

size_t PlatformServer::CloseStream(const std::string& session) {
  return impl_->on_io([&] {
    size_t n = 0;
    for (const auto& c : impl_->websockets(true)) {
      if (!c->stream || c->session != session) continue;
      c->ws->async_close(websocket::close_code::normal, [c](error_code) {});
      ++n;
    }
    return n;
  });
}

void PlatformServer::SetOnMessage(std::function<void(uint64_t, const std::string&)> cb) {
  impl_->locked([&] { impl_->on_message = std::move(cb); });
}

size_t PlatformServer::SendToAgent(const std::string& text, bool binary) {
  return impl_->on_io([&] {
    auto targets = impl_->websockets(false);
    for (const auto& c : targets)
      if (!c->silent) impl_->enqueue(c, text, binary);
    return targets.size();
  });
}

void PlatformServer::AcceptAgent(const std::string& agent_id, const std::string& agent_key) {
  impl_->locked([&] { impl_->more_agents[agent_id] = agent_key; });
}

void PlatformServer::SetRejectHeaderAuth(bool on) {
  impl_->locked([&] { impl_->reject_header = on; });
}
void PlatformServer::SetRejectLegacy(bool on) {
  impl_->locked([&] { impl_->reject_legacy = on; });
}
void PlatformServer::SetProxyChallenge(bool on) {
  impl_->locked([&] { impl_->proxy_challenge = on; });
}
void PlatformServer::SetSilent(bool on) {
  impl_->locked([&] { impl_->silent = on; });
}

void PlatformServer::DropAll() {
  impl_->on_io([&] {
    for (const auto& c : impl_->websockets(true)) c->shut();
  });
}

void PlatformServer::CloseAll(int code, const std::string& reason) {
  impl_->on_io([&] {
    websocket::close_reason cr;
    cr.code = static_cast<uint16_t>(code);
    cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.max_size()));
    for (const auto& c : impl_->websockets(true)) {
      if (c->silent) {
        c->shut();  // its raw reader would clash with the close handshake's read
      } else {
        c->ws->async_close(cr, [c](error_code) {});
      }
    }
  });
}

void PlatformServer::SetHttpHandler(HttpHandler handler) {
  impl_->locked([&] { impl_->http_handler = std::move(handler); });
}

}  // namespace tlx::devplatform

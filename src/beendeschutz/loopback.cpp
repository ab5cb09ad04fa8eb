// The only file of this package with Boost.Beast: keep it small, it is costly to compile.
#include "beendeschutz/loopback.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logger/logger.h"

namespace tlx::beendeschutz {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kLeseFrist = std::chrono::seconds(5);
constexpr auto kSchliessenFrist = std::chrono::seconds(2);
// A body beyond what the handler reads is refused outright rather than buffered.
constexpr size_t kBodyLimit = 64 * 1024;

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Server& srv) : stream_(std::move(s)), srv_(srv) {}
  void start();

 private:
  void on_read(beast::error_code ec);
  void reply(http::status status, std::string content_type, std::string body);

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  Server& srv_;
};

class Server : public Loopback {
 public:
  Server(Schutz& schutz) : schutz_(schutz), acceptor_(ioc_) {}
  ~Server() override { Schliessen(); }

  core::Status listen() {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::fail(core::wrap(core::Error(ec.message()), "loopback binden"));
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] {
      core::set_thread_name("freigabe-http");
      try {
        ioc_.run();
      } catch (const std::exception& e) {
        logger::error("beendeschutz: loopback beendet", {{"error", e.what()}});
      }
      std::lock_guard lk(mu_);
      stopped_ = true;
      cv_.notify_all();
    });
    return {};
  }

  int Port() const override { return port_; }

  void Schliessen() override {
    if (closed_.exchange(true)) return;
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    {
      // Requests in progress get a little time; then everything is cut.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, kSchliessenFrist, [&] { return stopped_ || active_ == 0; });
    }
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);  // the posted close may not have run before the stop
  }

  Schutz& schutz() { return schutz_; }
  void session_started() {
    std::lock_guard lk(mu_);
    ++active_;
  }
  void session_ended() {
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec != asio::error::operation_aborted) logger::error("beendeschutz: loopback beendet", {{"error", ec.message()}});
        return;
      }
      std::make_shared<Session>(std::move(s), *this)->start();
      accept();
    });
  }

  Schutz& schutz_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool stopped_ = false;
};

void Session::start() {
  srv_.session_started();
  parser_.emplace();
  parser_->body_limit(kBodyLimit);
  parser_->header_limit(8 * 1024);
  stream_.expires_after(kLeseFrist);
  http::async_read(stream_, buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
}

void Session::on_read(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    reply(http::status::bad_request, "application/json",
          EncodeAntwort(Antwort{false, "anfrage nicht lesbar", std::nullopt, false}) + "\n");
    return;
  }
  if (ec) {
    srv_.session_ended();
    return;
  }
  auto& req = parser_->get();
  if (req.target() != "/freigabe") {
    reply(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  if (req.method() != http::verb::post) {
    reply(http::status::method_not_allowed, "", "");
    return;
  }
  auto [code, antwort] = Bearbeiten(srv_.schutz(), req.body());
  reply(static_cast<http::status>(code), "application/json", EncodeAntwort(antwort) + "\n");
}

void Session::reply(http::status status, std::string content_type, std::string body) {
  res_.result(status);
  res_.version(11);
  if (!content_type.empty()) res_.set(http::field::content_type, content_type);
  res_.body() = std::move(body);
  res_.keep_alive(false);
  res_.prepare_payload();
  stream_.expires_after(kLeseFrist);
  http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
    beast::error_code ec;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    self->srv_.session_ended();
  });
}

}  // namespace

core::Result<std::unique_ptr<Loopback>> Loopback::Starten(Schutz& schutz) {
  auto srv = std::make_unique<Server>(schutz);
  if (auto st = srv->listen(); !st) return core::fail(st.error());
  return std::unique_ptr<Loopback>(std::move(srv));
}

}  // namespace tlx::beendeschutz

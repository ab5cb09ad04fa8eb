// The only file of this package with Boost.Beast: keep it small, it is costly to compile.
#include "beendeschutz/loopback.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "logger/logger.h"

namespace tlx::beendeschutz {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Our own clients send the whole request at once; whoever takes longer only holds a place.
constexpr auto kLeseFrist = std::chrono::seconds(2);
constexpr auto kSchreibFrist = std::chrono::seconds(5);
constexpr auto kSchliessenFrist = std::chrono::seconds(2);
// After a failed accept (no descriptors, no buffers) the endpoint pauses and accepts again.
constexpr auto kAnnahmePause = std::chrono::milliseconds(100);
// Connections whose request is not read yet. Any local user can open them, so a new one pushes
// out the oldest rather than being turned away: a flood of idle connections cannot keep out a
// client that sends its request at once.
constexpr size_t kMaxOffen = 64;
// Requests with the token (waiting for the password check or for the service manager) have
// places of their own, which no connection without the token can take.
constexpr size_t kMaxBerechtigt = 8;
constexpr auto kUebernahmeTakt = std::chrono::milliseconds(50);
// A body beyond what the handler reads is refused outright rather than buffered.
constexpr size_t kBodyLimit = 64 * 1024;

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Server& srv) : stream_(std::move(s)), srv_(srv) {}
  void start();
  // Pushed out of the places for unread requests: the read in progress ends.
  void verdraengen();
  std::optional<std::list<std::weak_ptr<Session>>::iterator> platz;  // in the server's list while unread

 private:
  void on_read(beast::error_code ec);
  void berechtigt(std::string body);
  void bearbeitet(Bearbeitet b);
  void abwarten(uint64_t stand, Antwort antwort, std::chrono::steady_clock::time_point bis);
  void reply(http::status status, std::string content_type, std::string body);
  void fertig();

  beast::tcp_stream stream_;
  std::optional<asio::steady_timer> warte_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::string challenge_;  // the client's, when valid: every answer then carries its proof
  bool berechtigt_ = false;
  Server& srv_;

  friend class Server;
};

class Server : public Loopback {
 public:
  Server(Schutz& schutz, std::string token)
      : schutz_(schutz), ablehnungen_(schutz.Uhr()), token_(std::move(token)), acceptor_(ioc_), pause_(ioc_) {}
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
  const std::string& Token() const override { return token_; }

  void Schliessen() override {
    if (closed_.exchange(true)) return;
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      pause_.cancel();
    });
    {
      // Requests in progress get a little time; then everything is cut.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, kSchliessenFrist, [&] { return stopped_ || active_ == 0; });
    }
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    if (pruefer_.joinable()) pruefer_.join();  // a check is bounded by the hash's cost
    beast::error_code ec;
    acceptor_.close(ec);  // the posted close may not have run before the stop
  }

  Schutz& schutz() { return schutz_; }
  Ablehnungen& ablehnungen() { return ablehnungen_; }
  asio::io_context& ioc() { return ioc_; }
  const std::string& token() const { return token_; }
  void session_started() {
    std::lock_guard lk(mu_);
    ++active_;
  }
  void session_ended() {
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }

  // On the I/O thread.
  void offen_verlassen(Session& s) {
    if (!s.platz) return;
    offen_.erase(*s.platz);
    s.platz.reset();
  }
  bool platz_fuer_berechtigte() {
    if (berechtigt_ >= kMaxBerechtigt) return false;
    ++berechtigt_;
    return true;
  }
  void berechtigte_weg() { --berechtigt_; }

  // One password check at a time, on a thread of its own so that the endpoint keeps answering;
  // false while one runs.
  bool pruefen_lassen(std::shared_ptr<Session> s, std::string body) {
    if (pruefung_.exchange(true)) return false;
    if (pruefer_.joinable()) pruefer_.join();
    pruefer_ = std::thread([this, s = std::move(s), body = std::move(body)]() mutable {
      core::set_thread_name("freigabe-pruef");
      auto b = Bearbeiten(schutz_, body, ablehnungen_);
      core::wipe(body);
      asio::post(ioc_, [s = std::move(s), b = std::move(b)]() mutable { s->bearbeitet(std::move(b)); });
      pruefung_ = false;
    });
    return true;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // EMFILE, ENFILE, ENOBUFS and the like pass: the endpoint must outlive them.
        if (!annahme_gestoert_) logger::warn("beendeschutz: loopback nimmt nicht an", {{"error", ec.message()}});
        annahme_gestoert_ = true;
        pause_.expires_after(kAnnahmePause);
        pause_.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      annahme_gestoert_ = false;
      if (offen_.size() >= kMaxOffen) {
        auto alt = offen_.front().lock();
        offen_.pop_front();
        if (alt) {
          alt->platz.reset();
          alt->verdraengen();
        }
      }
      auto neu = std::make_shared<Session>(std::move(s), *this);
      offen_.push_back(neu);
      neu->platz = std::prev(offen_.end());
      neu->start();
      accept();
    });
  }

  Schutz& schutz_;
  Ablehnungen ablehnungen_;
  std::string token_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  bool annahme_gestoert_ = false;  // on the I/O thread only
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool stopped_ = false;
  std::list<std::weak_ptr<Session>> offen_;  // I/O thread only, oldest first
  size_t berechtigt_ = 0;                    // I/O thread only
  std::thread pruefer_;                      // started and joined on the I/O thread, last in Schliessen
  std::atomic<bool> pruefung_{false};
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

void Session::verdraengen() {
  beast::error_code ec;
  stream_.socket().close(ec);
}

void Session::on_read(beast::error_code ec) {
  srv_.offen_verlassen(*this);
  if (parser_->is_header_done()) {
    auto c = parser_->get()[kChallengeHeader];
    if (IstChallenge(c)) challenge_ = std::string(c);
  }
  if (ec == http::error::body_limit) {
    reply(http::status::bad_request, "application/json",
          EncodeAntwort(Antwort{false, "anfrage nicht lesbar", std::nullopt, false}) + "\n");
    return;
  }
  if (ec) {
    fertig();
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
  const bool ohne_token = req.find(kTokenHeader) == req.end();
  if (auto abgewiesen = Vorpruefen(req[http::field::host], req.find(http::field::origin) != req.end(),
                                   req[kTokenHeader], srv_.token())) {
    if (abgewiesen->first == 401 && ohne_token && req.body().empty() && !challenge_.empty()) {
      // The client asks who listens here before it sends anything secret.
      res_.set(kNachweisHeader, Nachweis(srv_.token(), challenge_));
      std::string leer;
      challenge_.clear();  // the proof stands in for the answer's own
      reply(http::status::no_content, "", std::move(leer));
      return;
    }
    reply(static_cast<http::status>(abgewiesen->first), "application/json", EncodeAntwort(abgewiesen->second) + "\n");
    return;
  }
  berechtigt(std::move(req.body()));
}

void Session::berechtigt(std::string body) {
  auto beschaeftigt = [&] {
    core::wipe(body);
    reply(http::status::service_unavailable, "application/json",
          EncodeAntwort(Antwort{false, kBeschaeftigt, std::nullopt, srv_.schutz().HatPasswort()}) + "\n");
  };
  if (!srv_.platz_fuer_berechtigte()) return beschaeftigt();
  berechtigt_ = true;
  if (!srv_.pruefen_lassen(shared_from_this(), body)) return beschaeftigt();
  core::wipe(body);
}

void Session::bearbeitet(Bearbeitet b) {
  if (b.abwarten) {
    abwarten(*b.abwarten, std::move(b.antwort), std::chrono::steady_clock::now() + kUebernahmeFrist);
    return;
  }
  reply(static_cast<http::status>(b.code), "application/json", EncodeAntwort(b.antwort) + "\n");
}

// The reply to a release waits until the service manager allows the stop, polled on the I/O
// thread so that other requests go on meanwhile.
void Session::abwarten(uint64_t stand, Antwort antwort, std::chrono::steady_clock::time_point bis) {
  if (srv_.schutz().IstUebernommen(stand) || std::chrono::steady_clock::now() >= bis) {
    antwort.StoppBereit = srv_.schutz().IstUebernommen(stand);
    reply(http::status::ok, "application/json", EncodeAntwort(antwort) + "\n");
    return;
  }
  if (!warte_) warte_.emplace(srv_.ioc());
  warte_->expires_after(kUebernahmeTakt);
  warte_->async_wait([self = shared_from_this(), stand, antwort = std::move(antwort), bis](beast::error_code ec) mutable {
    if (ec) {
      self->fertig();
      return;
    }
    self->abwarten(stand, std::move(antwort), bis);
  });
}

void Session::reply(http::status status, std::string content_type, std::string body) {
  res_.result(status);
  res_.version(11);
  if (!content_type.empty()) res_.set(http::field::content_type, content_type);
  if (!challenge_.empty()) {
    res_.set(kNachweisHeader, AntwortNachweis(srv_.token(), challenge_, static_cast<int>(status), body));
  }
  res_.body() = std::move(body);
  res_.keep_alive(false);
  res_.prepare_payload();
  stream_.expires_after(kSchreibFrist);
  http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
    beast::error_code ec;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    self->fertig();
  });
}

void Session::fertig() {
  if (berechtigt_) {
    berechtigt_ = false;
    srv_.berechtigte_weg();
  }
  srv_.session_ended();
}

}  // namespace

core::Result<std::unique_ptr<Loopback>> Loopback::Starten(Schutz& schutz) {
  unsigned char roh[32];
  if (RAND_bytes(roh, sizeof roh) != 1) return core::fail("loopback binden: keine Zufallszahlen");
  std::string token = core::hex_lower(std::string_view(reinterpret_cast<const char*>(roh), sizeof roh));
  OPENSSL_cleanse(roh, sizeof roh);
  auto srv = std::make_unique<Server>(schutz, std::move(token));
  if (auto st = srv->listen(); !st) return core::fail(st.error());
  return std::unique_ptr<Loopback>(std::move(srv));
}

}  // namespace tlx::beendeschutz

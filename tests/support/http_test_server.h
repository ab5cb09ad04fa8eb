#pragma once
// A small scripted HTTP/1.1 server for tests (loopback TCP, TLS with a fresh self-signed
// certificate, or a unix socket), and scoped environment variables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/strings.h"

namespace tlx::testsupport {

using namespace std::chrono_literals;
using core::Context;
using core::split;
using core::trim;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Received {
  std::string method, target, body;
  Headers headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering; cut short when the server stops
  // Sends only this many bytes of the body (Content-Length still announces all of it), then closes.
  std::optional<size_t> cut_body_at{};
  std::string raw{};                   // if set: these bytes as the whole answer, as they are
};

// A self-signed certificate for 127.0.0.1, made fresh: no key material in the tree.
struct TlsIdentity {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::string cert_pem;

  // A server identity from a certificate and key made elsewhere (the chain is the certificate alone).
  TlsIdentity(X509* cert, EVP_PKEY* key) { use(cert, key); }

  TlsIdentity() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tlx test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    use(cert.get(), key.get());
  }

 private:
  void use(X509* cert, EVP_PKEY* key) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    cert_pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
};

// A one-thread HTTP/1.1 server on loopback (or a unix socket): one request per connection,
// scripted replies per request target, every request recorded.
class TestServer {
 public:
  enum class Mode { tcp, unix_socket, tls };
  using Handler = std::function<Reply(const Received&)>;

  // A TLS server with the given identity.
  explicit TestServer(std::unique_ptr<TlsIdentity> tls) : TestServer(Mode::tls, std::move(tls)) {}

  // Plain TCP on a given IPv4 address and port (a peer that takes over a port someone left).
  struct Bind {
    std::string address;
    int port = 0;
  };
  explicit TestServer(const Bind& bind) : TestServer(Mode::tcp, nullptr, &bind) {}

  explicit TestServer(Mode mode = Mode::tcp, std::unique_ptr<TlsIdentity> tls = nullptr, const Bind* bind = nullptr)
      : mode_(mode) {
    if (mode == Mode::unix_socket) {
      static std::atomic<int> seq{0};
      socket_path_ = "/tmp/tlx-http-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + ".sock";
      ::unlink(socket_path_.c_str());
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      socket_path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
      EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind != nullptr) {
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::inet_pton(AF_INET, bind->address.c_str(), &addr.sin_addr);
        addr.sin_port = htons(static_cast<uint16_t>(bind->port));
      }
      EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    if (mode == Mode::tls) tls_ = tls ? std::move(tls) : std::make_unique<TlsIdentity>();
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    thread_ = std::thread([this] { loop(); });
  }

  ~TestServer() {
    stop_.cancel();
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  }

  void on(const std::string& target, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[target] = std::move(h);
  }
  // Answers every request that no target handler takes.
  void on_any(Handler h) {
    std::lock_guard lk(mu_);
    any_ = std::move(h);
  }
  void on(const std::string& target, Reply r) {
    on(target, [r](const Received&) { return r; });
  }
  std::string url(std::string_view path) const {
    return (mode_ == Mode::tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
  }
  std::vector<Received> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : received()) out.push_back(r.target);
    return out;
  }
  const std::string& socket_path() const { return socket_path_; }
  std::string cert_pem() const {
    std::lock_guard lk(mu_);
    return tls_->cert_pem;
  }
  // From the next connection on, a TLS server presents this identity instead (another machine
  // answering at the same address).
  void present(std::unique_ptr<TlsIdentity> tls) {
    std::lock_guard lk(mu_);
    tls_ = std::move(tls);  // a handshake under way holds its own reference to the old one
  }
  int port() const { return port_; }

 private:
  // Plain or TLS reads and writes on one accepted connection.
  struct Conn {
    int fd;
    SSL* ssl;
    long read(char* buf, size_t n) { return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0); }
    void write(std::string_view s) {
      while (!s.empty()) {
        long n =
            ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size())) : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
      }
    }
  };

  void loop() {
    for (;;) {
      pollfd pfds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0 || pfds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = nullptr;
      if (mode_ == Mode::tls) {
        std::lock_guard lk(mu_);
        ssl = SSL_new(tls_->ctx.get());
        SSL_set_fd(ssl, fd);
      }
      if (!ssl || SSL_accept(ssl) == 1) serve(Conn{fd, ssl});
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
      }
      ::close(fd);
    }
  }

  void serve(Conn c) {
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      long n = c.read(buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Received req;
    auto lines = split(data.substr(0, end), "\r\n");
    auto first = split(lines[0], " ");
    if (first.size() != 3) return;
    req.method = first[0];
    req.target = first[1];
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      req.headers.emplace_back(lines[i].substr(0, colon), std::string(trim(lines[i].substr(colon + 1))));
    }
    req.body = data.substr(end + 4);
    size_t want = std::stoul(req.header("Content-Length").value_or("0"));
    while (req.body.size() < want) {
      long n = c.read(buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }
    Handler h;
    {
      std::lock_guard lk(mu_);
      received_.push_back(req);
      auto it = handlers_.find(req.target);
      if (it != handlers_.end()) h = it->second;
      if (!h) h = any_;
    }
    Reply r = h ? h(req) : Reply{404, {}, "no handler", 0ms};
    if (r.delay > 0ms && !stop_.wait_for(r.delay)) return;
    if (!r.raw.empty()) {
      c.write(r.raw);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (req.method != "HEAD") out += r.cut_body_at ? r.body.substr(0, *r.cut_body_at) : r.body;
    c.write(out);
  }

  Mode mode_;
  int listen_fd_ = -1;
  int wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  int port_ = 0;
  std::string socket_path_;
  std::unique_ptr<TlsIdentity> tls_;
  Context stop_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  Handler any_;
  std::vector<Received> received_;
  std::thread thread_;
};

// Sets (or, for nullopt, unsets) environment variables and puts them back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tlx::testsupport

#pragma once
// A TCP listener on 127.0.0.1 that accepts every connection and closes it at once: the peer of
// TCP checks under load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace tlx::bench {

class TcpSink {
 public:
  TcpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1024);
    t_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~TcpSink() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    t_.join();
    ::close(fd_);
    ::close(wake_);
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int wake_ = ::eventfd(0, EFD_CLOEXEC);
  uint16_t port_ = 0;
  std::thread t_;
};

}  // namespace tlx::bench

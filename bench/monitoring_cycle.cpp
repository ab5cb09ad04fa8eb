// One monitoring collection cycle with N TCP checks against a loopback listener, on Linux and
// (built by the windows preset) under Wine: wall time and this process's CPU time per cycle.
//   monitoring_cycle [CHECKS [ROUNDS]]      defaults 200 and 20; one cycle first to warm up
// Under Wine, part of the socket work is done by wineserver, outside this process: the comparison
// script bench/monitoring_cycle_wine.sh adds its CPU time.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "modules/monitoring/monitoring.h"

using namespace tlx;
using modules::monitoring::MonitoringModule;

namespace {

#ifdef _WIN32
using sock_t = SOCKET;
constexpr sock_t kNoSocket = INVALID_SOCKET;
void close_socket(sock_t s) { ::closesocket(s); }
int wait_readable(sock_t s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
// User and kernel time of this process, in ms.
double cpu_ms() {
  FILETIME create, exit, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &create, &exit, &kernel, &user);
  auto ms = [](FILETIME f) { return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e4; };
  return ms(kernel) + ms(user);
}
#else
using sock_t = int;
constexpr sock_t kNoSocket = -1;
void close_socket(sock_t s) { ::close(s); }
int wait_readable(sock_t s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}
#endif

// Accepts every connection and closes it at once: the peer of the TCP checks.
class Sink {
 public:
  Sink() {
#ifdef _WIN32
    WSADATA d{};
    ::WSAStartup(MAKEWORD(2, 2), &d);
#endif
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(s_, 1024);
    t_ = std::thread([this] {
      while (!stop_) {
        if (wait_readable(s_, 50) <= 0) continue;
        sock_t c = ::accept(s_, nullptr, nullptr);
        if (c != kNoSocket) close_socket(c);
      }
    });
  }
  ~Sink() {
    stop_ = true;
    t_.join();
    close_socket(s_);
  }
  int port() const { return port_; }

 private:
  sock_t s_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  Sink sink;
  MonitoringModule m;
  std::atomic<size_t> sent{0};
  m.SetSendFuncErr([&](const std::string&, const core::ojson&) -> core::Status {
    ++sent;
    return {};
  });
  std::string list = "[";
  for (int i = 0; i < checks; ++i)
    list += std::string(i ? "," : "") + R"({"type":"tcp","name":"c)" + std::to_string(i) +
            R"(","host":"127.0.0.1","port":)" + std::to_string(sink.port()) + "}";
  list += "]";
  core::Context ctx;
  if (auto r = m.HandleCommand(ctx, {"configure_checks", list}); !r) {
    std::fprintf(stderr, "configure_checks: %s\n", r.error().text().c_str());
    return 1;
  }
  std::map<int64_t, core::SteadyTime> last;
  m.collect(ctx, last);  // warm-up: the first reading of the per-processor times, the pool's workers

  std::vector<double> wall, cpu;
  for (int i = 0; i < rounds; ++i) {
    const double c0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    m.collect(ctx, last);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(cpu_ms() - c0);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto metrics = m.HandleCommand(ctx, {"get_metrics", ""});
  size_t ok = 0;
  if (metrics)
    for (const auto& c : (*metrics)["checks"]) ok += c.value("status", "") == "ok";
#ifdef _WIN32
  const char* system = "windows";
#else
  const char* system = "linux";
#endif
  std::printf("%s: one cycle with %d TCP checks, %d rounds: wall median %.1f ms (min %.1f, max %.1f), "
              "CPU median %.1f ms; checks ok in the last cycle %zu/%d; messages %zu\n",
              system, checks, rounds, median(wall), *std::min_element(wall.begin(), wall.end()),
              *std::max_element(wall.begin(), wall.end()), median(cpu), ok, checks, sent.load());
  return ok == static_cast<size_t>(checks) ? 0 : 1;
}

#pragma once
// Starting and stopping a real peer program for tests: its own session, output into a log file,
// no descriptor of the test inherited, stopped by its process id.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tlx::testsupport {

// A fresh, empty folder of a test's own in the temporary directory: tlx-<name>-<pid>-<n>.
inline std::filesystem::path peer_dir(const std::string& name) {
  static std::atomic<int> seq{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("tlx-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A loopback port (SOCK_STREAM: TCP, SOCK_DGRAM: UDP) that was free a moment ago: for peers that
// cannot be given port 0. A peer that then fails to bind it is started again on another.
inline int free_port(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}
inline int free_tcp_port() { return free_port(SOCK_STREAM); }
inline int free_udp_port() { return free_port(SOCK_DGRAM); }

// A loopback TCP port for a listener that is stopped and started again on the same port. Taken
// below the system's ephemeral range: a port from that range is handed to the next outgoing
// connection or port-0 listener of any test running beside, which then holds it at the restart.
inline int restartable_tcp_port() {
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  constexpr int kFrom = 10000;
  if (low <= kFrom + 100) return free_tcp_port();
  std::random_device rd;
  std::mt19937 g(rd());
  std::uniform_int_distribution<int> pick(kFrom, low - 1);
  for (int i = 0; i < 200; ++i) {
    int port = pick(g);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool frei = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (frei) return port;
  }
  return free_tcp_port();
}

inline bool tcp_connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts argv[0] (a full path) in a session of its own with the test's environment plus env,
// stdin from /dev/null and both output streams appended to log. -1 when it could not start.
inline pid_t spawn_peer(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars(env);
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);  // the first of a name counts
  std::vector<char*> envp;
  for (auto& e : vars) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Whether the peer has ended; it is then reaped and pid becomes -1.
inline bool peer_exited(pid_t& pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return pid <= 0;
  pid = -1;
  return true;
}

// SIGTERM to the peer's session (it may have children of its own), SIGKILL after 5 s.
inline void stop_peer(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::kill(-pid, SIGKILL);  // what the session left behind
  pid = -1;
}

// Waits until the peer accepts connections on port; false when it ended first or after 10 s.
inline bool wait_listening(pid_t& pid, int port) {
  for (int i = 0; i < 200; ++i) {
    if (tcp_connects(port)) return true;
    if (peer_exited(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tlx::testsupport

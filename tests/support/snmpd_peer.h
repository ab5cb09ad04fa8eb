#pragma once
// The real snmpd for tests: on a free loopback UDP port, with a v2c community and a v3 authPriv
// user (SHA, AES-128), every file under a temporary directory, stopped by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"

extern char** environ;

namespace tlx::testsupport {

// A loopback UDP port that was free a moment ago.
inline int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class SnmpdPeer {
 public:
  struct Options {
    std::string community = "public";
    std::string user = "testuser";
    std::string auth_pass = "testAuthPass123";
    std::string priv_pass = "testPrivPass123";
    // This host's processor rows appear only about a minute after snmpd starts, and not at
    // index 1: a fixed value for the first processor's load stands in for them.
    std::optional<int> cpu_load = 37;
  };

  static std::string binary() {
    for (const char* p : {"/usr/sbin/snmpd", "/usr/local/sbin/snmpd"})
      if (core::file_exists(p)) return p;
    return core::find_in_path("snmpd");
  }
  static constexpr const char* kSkip = "snmpd is not installed (scripts/install-deps.sh installs it)";

  SnmpdPeer() : SnmpdPeer(Options{}) {}
  explicit SnmpdPeer(Options o) : opts_(std::move(o)) {
    static int seq = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("tlx-snmpd-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "persist");
    if (binary().empty()) return;
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
  }
  ~SnmpdPeer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SnmpdPeer(const SnmpdPeer&) = delete;
  SnmpdPeer& operator=(const SnmpdPeer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  const Options& options() const { return opts_; }
  std::string log() const { return core::read_file((dir_ / "snmpd.log").string()).value_or(""); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  void start() {
    port_ = free_udp_port();
    std::string conf = "agentAddress udp:127.0.0.1:" + std::to_string(port_) + "\n" +
                       "rocommunity " + opts_.community + " 127.0.0.1\n" +
                       "createUser " + opts_.user + " SHA \"" + opts_.auth_pass + "\" AES \"" + opts_.priv_pass + "\"\n" +
                       "rouser " + opts_.user + " priv\n" + "sysName test-snmpd\n";
    if (opts_.cpu_load) conf += "override .1.3.6.1.2.1.25.3.3.1.2.1 integer " + std::to_string(*opts_.cpu_load) + "\n";
    const std::string conf_path = (dir_ / "snmpd.conf").string(), log_path = (dir_ / "snmpd.log").string();
    (void)core::write_file(conf_path, conf, 0600);
    std::filesystem::remove(log_path);
    std::vector<std::string> args{binary(), "-f", "-C", "-c", conf_path, "-Lf", log_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"MIBS=", "SNMP_PERSISTENT_DIR=" + (dir_ / "persist").string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    pid_ = pid;
    // Ready once it has bound its port and said so; a port taken meanwhile ends it.
    for (int i = 0; i < 200; ++i) {
      if (log().find("NET-SNMP version") != std::string::npos) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
  }

  Options opts_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tlx::testsupport

#pragma once
// The real snmpd for tests: on a free loopback UDP port, with a v2c community and a v3 authPriv
// user (SHA, AES-128), every file under a temporary directory, stopped by its PID.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "support/peer_process.h"

namespace tlx::testsupport {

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
    dir_ = peer_dir("snmpd");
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

  void stop() { stop_peer(pid_); }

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
    pid_ = spawn_peer({binary(), "-f", "-C", "-c", conf_path, "-Lf", log_path},
                      {"MIBS=", "SNMP_PERSISTENT_DIR=" + (dir_ / "persist").string()}, (dir_ / "snmpd.out").string());
    if (pid_ <= 0) return;
    // Ready once it has bound its port and said so; a port taken meanwhile ends it.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (log().find("NET-SNMP version") != std::string::npos) return;
      if (peer_exited(pid_)) return;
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

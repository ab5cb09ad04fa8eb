#pragma once
// The real snmpd for tests: on a free loopback UDP port, with a v2c community and a v3 authPriv
// user (SHA, AES-128), every file under a temporary directory, stopped by its PID. Its
// configuration comes from snmpd_peer.sh beside this file, which the shell tests use.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/process.h"
#include "support/peer_process.h"

#ifndef TLX_TESTS_DIR
#error "TLX_TESTS_DIR names the tests folder (target_compile_definitions)"
#endif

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
    core::ProcessSpec conf{.argv = {"sh", std::string(TLX_TESTS_DIR) + "/support/snmpd_peer.sh", "conf", dir_.string(),
                                    std::to_string(port_)},
                           .env_add = {{"SNMPD_COMMUNITY", opts_.community},
                                       {"SNMPD_USER", opts_.user},
                                       {"SNMPD_AUTH_PASS", opts_.auth_pass},
                                       {"SNMPD_PRIV_PASS", opts_.priv_pass},
                                       {"SNMPD_CPU_LOAD", opts_.cpu_load ? std::to_string(*opts_.cpu_load) : ""}},
                           .timeout = std::chrono::seconds(30)};
    if (auto r = core::run_process(core::Context(), conf); !r || r->exit_code != 0) return;
    const std::string conf_path = (dir_ / "snmpd.conf").string(), log_path = (dir_ / "snmpd.log").string();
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

#pragma once
// A real sshd for tests: on a free loopback port, with its own host key, configuration and
// login folder under a temporary directory, stopped by its PID. sshd insists on /run/sshd, so
// it runs in a private mount namespace with a folder of the test's over /run.
//
// Its clients (ssh, as restic's sftp backend starts it) read the key and known_hosts from the
// user's home: client() runs a program in a private mount namespace in which a folder of the
// test's stands over that home. The real ~/.ssh is never read or written.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/file.h"
#include "core/process.h"
#include "support/peer_process.h"

namespace tlx::testsupport {

class SshdPeer {
 public:
  static constexpr const char* kSkip =
      "needs root, sshd, ssh, ssh-keygen and unshare (scripts/install-deps.sh installs openssh-server)";
  static bool available() {
    return ::geteuid() == 0 && core::file_exists("/usr/sbin/sshd") && core::file_exists("/usr/bin/unshare") &&
           !core::find_in_path("ssh").empty() && !core::find_in_path("ssh-keygen").empty();
  }

  SshdPeer() {
    dir_ = peer_dir("sshd");
    for (const char* d : {"run/sshd", "login", "client/.ssh"}) std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "run/sshd", std::filesystem::perms(0755));
    std::filesystem::permissions(dir_ / "client/.ssh", std::filesystem::perms(0700));
    if (!available()) return;
    if (!keygen(path("host_ed25519")) || !keygen(path("client/.ssh/id_ed25519"))) return;
    std::filesystem::copy_file(path("client/.ssh/id_ed25519.pub"), path("authorized_keys"));
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
  }
  ~SshdPeer() {
    stop_peer(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SshdPeer(const SshdPeer&) = delete;
  SshdPeer& operator=(const SshdPeer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The folder a login starts in: relative sftp paths land below it.
  std::string login_dir() const { return path("login"); }
  static std::string user() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
  }
  std::string log() const { return core::read_file(path("sshd.log")).value_or(""); }

  // The same program, run in a private mount namespace with the test's client folder over the
  // user's home.
  core::ProcessSpec client(const core::ProcessSpec& spec) const {
    const passwd* pw = ::getpwuid(::geteuid());
    core::ProcessSpec wrapped = spec;
    wrapped.argv = {"unshare", "--mount", "--propagation", "private", "--", "sh", "-ec",
                    "mount -n --bind \"$0\" \"$1\"; shift; exec \"$@\"", path("client"), pw != nullptr ? pw->pw_dir : "/root"};
    wrapped.argv.insert(wrapped.argv.end(), spec.argv.begin(), spec.argv.end());
    return wrapped;
  }

 private:
  bool keygen(const std::string& file) const {
    core::ProcessSpec spec;
    spec.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tlx-test", "-f", file};
    auto r = core::run_process(core::Context::background(), spec);
    return r && r->exit_code == 0;
  }

  void start() {
    port_ = free_tcp_port();
    std::string conf = "ListenAddress 127.0.0.1\n"
                       "HostKey " + path("host_ed25519") + "\n"
                       "AuthorizedKeysFile " + path("authorized_keys") + "\n"
                       "PidFile " + path("sshd.pid") + "\n"
                       "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                       "PermitRootLogin prohibit-password\nAllowUsers " + user() + "\n"
                       "Subsystem sftp internal-sftp -d " + login_dir() + "\n";
    (void)core::write_file(path("sshd_config"), conf, 0600);
    auto pub = core::read_file(path("host_ed25519.pub")).value_or("");
    std::string key = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
    (void)core::write_file(path("client/.ssh/known_hosts"), "[127.0.0.1]:" + std::to_string(port_) + " " + key + "\n", 0600);
    std::filesystem::remove(path("sshd.log"));
    pid_ = spawn_peer({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-ec",
                       "mount -n --bind \"$0\" /run; exec \"$@\"", path("run"), "/usr/sbin/sshd", "-D", "-e", "-f",
                       path("sshd_config"), "-p", std::to_string(port_)},
                      {}, path("sshd.log"));
    // Ready once it says it listens; a port taken meanwhile ends it.
    std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (log().find(ready) != std::string::npos) return;
      if (peer_exited(pid_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop_peer(pid_);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tlx::testsupport

#pragma once
// A real restic REST server for tests: rclone serve restic on a loopback port it chooses, with
// basic authentication, its repositories and configuration under a temporary directory,
// stopped by its PID.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/file.h"
#include "support/peer_process.h"

namespace tlx::testsupport {

class RestPeer {
 public:
  static constexpr const char* kSkip = "rclone is not installed (scripts/install-deps.sh installs it)";
  static std::string binary() { return core::find_in_path("rclone"); }

  RestPeer(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {
    dir_ = peer_dir("rest");
    std::filesystem::create_directories(dir_ / "repos");
    if (binary().empty()) return;
    pid_ = spawn_peer({binary(), "serve", "restic", "--addr", "127.0.0.1:0", "--user", user_, "--pass", pass_,
                       "--config", path("rclone.conf"), path("repos")},
                      {}, path("rclone.log"));
    const std::string marker = "Serving restic REST API on http://127.0.0.1:";
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      std::string log = core::read_file(path("rclone.log")).value_or("");
      if (auto at = log.find(marker); at != std::string::npos && log.find('/', at + marker.size()) != std::string::npos) {
        port_ = std::stoi(log.substr(at + marker.size()));
        return;
      }
      if (peer_exited(pid_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop_peer(pid_);
  }
  ~RestPeer() {
    stop_peer(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RestPeer(const RestPeer&) = delete;
  RestPeer& operator=(const RestPeer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The folder that holds the repository at url(sub).
  std::string repo_dir(const std::string& sub) const { return path("repos/" + sub); }
  // rest:http://user:pass@127.0.0.1:port/sub/ (sub empty: the server's root repository).
  std::string url(const std::string& sub = "") const {
    return "rest:http://" + user_ + ":" + pass_ + "@127.0.0.1:" + std::to_string(port_) + "/" + (sub.empty() ? "" : sub + "/");
  }

 private:
  std::string user_, pass_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tlx::testsupport

#pragma once
// Starts the real agent binary for end-to-end tests: a copy in a temporary agent directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace tlx::testsupport {

class AgentDir {
 public:
  explicit AgentDir(const std::string& tag) {
    path_ = std::filesystem::temp_directory_path() /
            ("tlx-e2e-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    std::filesystem::copy_file(TLX_AGENT_BINARY, binary(), std::filesystem::copy_options::overwrite_existing);
  }
  ~AgentDir() { std::filesystem::remove_all(path_); }
  std::string binary() const { return (path_ / "telvarinox-agent").string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::filesystem::path path_;
};

// A running agent; stdout/stderr go to files in its directory.
class AgentProcess {
 public:
  AgentProcess(const AgentDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::string out = "", std::string err = "")
      : out_(out.empty() ? dir.file("stdout.txt") : out), err_(err.empty() ? dir.file("stderr.txt") : err) {
    std::vector<std::string> argv{dir.binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Whatever the agent would write system-wide lands below its directory.
    if (!env.contains("TLX_DEV_SYSTEM_ROOT")) env["TLX_DEV_SYSTEM_ROOT"] = dir.file("system-root");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("AGENT_")) continue;  // the test decides the agent's settings
      if (kv.starts_with("INVOCATION_ID=")) continue;  // a console run, even when the tests run under systemd
      if (env.contains(kv.substr(0, kv.find('=')))) continue;  // the test's value replaces ours
      envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    // Asio's sockets are not close-on-exec: the agent must not inherit the fake platform's listener.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // Exit code once ended within d; nullopt if still running. -signal when killed by one.
  std::optional<int> wait_exit(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  const std::string& stdout_path() const { return out_; }
  const std::string& stderr_path() const { return err_; }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A file's text, empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tlx::testsupport

#pragma once
// Shared by the end-to-end load tools: the agent binary copied into a throw-away agent
// directory, pointed at a loopback platform, run as a child process, and read from /proc.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/file.h"
#include "devplatform/platform_server.h"
#include "secrets/secrets.h"

extern char** environ;

namespace tlx::bench {

inline constexpr const char* kAgentId = "agent-load";
inline constexpr const char* kAgentKey = "sk-load-key";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string tail(const std::string& text, size_t n) { return text.size() <= n ? text : text.substr(text.size() - n); }

struct ProcFigures {
  long rss_kib = -1, hwm_kib = -1, vm_kib = -1, rss_anon_kib = -1, rss_file_kib = -1;
  long threads = -1;
  long fds = -1;
  double cpu_s = -1;  // user + system
  double user_s = -1, sys_s = -1;
};

inline ProcFigures read_proc(pid_t pid) {
  ProcFigures f;
  std::istringstream st(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string key;
  while (st >> key) {
    long v = 0;
    if (key == "VmRSS:" && st >> v) f.rss_kib = v;
    else if (key == "VmHWM:" && st >> v) f.hwm_kib = v;
    else if (key == "VmSize:" && st >> v) f.vm_kib = v;
    else if (key == "RssAnon:" && st >> v) f.rss_anon_kib = v;
    else if (key == "RssFile:" && st >> v) f.rss_file_kib = v;
    else if (key == "Threads:" && st >> v) f.threads = v;
    st.ignore(1 << 20, '\n');
  }
  std::error_code ec;
  long fds = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++fds;
  if (!ec) f.fds = fds;
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    // utime and stime are fields 14 and 15 of the whole line; field 3 is the first after ')'.
    if (fields.size() > 12) {
      double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      f.user_s = std::stod(fields[11]) / tick;
      f.sys_s = std::stod(fields[12]) / tick;
      f.cpu_s = f.user_s + f.sys_s;
    }
  }
  return f;
}

// Every process below root (not root itself), from the parent links in /proc.
inline std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp("/proc/" + name + "/stat");
    auto close = stat.rfind(')');
    pid_t ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1)
      parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  for (auto [pid, ppid] : parent) {
    if (pid == root) continue;
    bool inside = false;
    for (pid_t p = ppid; p > 1 && !inside; p = parent.contains(p) ? parent[p] : 0) inside = p == root;
    if (inside) out.push_back(pid);
  }
  return out;
}

// Where a process's memory sits, from /proc/<pid>/smaps: one row per file (the executable, each
// library), and the anonymous memory split into thread stacks (a writable mapping right above its
// guard page), malloc arenas of threads (64 MiB-aligned reservations), the main heap and the rest.
// Glibc keeps the stacks of ended threads for reuse: they count as stacks.
struct MappingUse {
  std::string what;
  long pss_kib = 0, rss_kib = 0, private_dirty_kib = 0, mappings = 0;
};

inline std::vector<MappingUse> smaps_by_mapping(pid_t pid, const std::string& executable) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  std::map<std::string, MappingUse> by;
  MappingUse* cur = nullptr;
  unsigned long prev_end = 0;
  bool prev_guard = false;
  for (std::string line; std::getline(in, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &name_at) == 3 && name_at > 0 &&
        line.find(':') > line.find(' ')) {
      std::string name = line.substr(static_cast<size_t>(name_at));
      bool guard = name.empty() && std::string_view(perms).starts_with("---");
      std::string what;
      if (!name.empty() && name == executable) what = "executable";
      else if (!name.empty() && name[0] == '/') what = std::filesystem::path(name).filename().string();
      else if (!name.empty()) what = name;  // [heap], [stack], [vdso], ...
      else if (guard) what = "anon: guard and reserve (not resident)";
      else if (lo % (64ul << 20) == 0) what = "anon: 64 MiB-aligned (malloc arenas of threads)";
      else if (prev_guard && prev_end == lo) what = "anon: above a guard page (thread stacks)";
      else what = "anon: other";
      prev_end = hi;
      prev_guard = guard && hi - lo <= 64 * 1024;
      cur = &by[what];
      cur->what = what;
      ++cur->mappings;
      continue;
    }
    if (cur == nullptr) continue;
    long v = 0;
    if (std::sscanf(line.c_str(), "Pss: %ld", &v) == 1) cur->pss_kib += v;
    else if (std::sscanf(line.c_str(), "Rss: %ld", &v) == 1) cur->rss_kib += v;
    else if (std::sscanf(line.c_str(), "Private_Dirty: %ld", &v) == 1) cur->private_dirty_kib += v;
  }
  std::vector<MappingUse> out;
  for (auto& [k, v] : by) out.push_back(v);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pss_kib > b.pss_kib; });
  return out;
}

// The rows above, largest first; the small ones summed in one line.
inline void print_mappings(const std::vector<MappingUse>& rows, long min_pss_kib = 32) {
  std::printf("%10s %10s %10s  %s\n", "PSS KiB", "RSS KiB", "dirty KiB", "where (dirty: private pages written)");
  MappingUse rest{"(the smaller ones)"}, all{"total"};
  auto add = [](MappingUse& to, const MappingUse& r) {
    to.pss_kib += r.pss_kib;
    to.rss_kib += r.rss_kib;
    to.private_dirty_kib += r.private_dirty_kib;
    ++to.mappings;
  };
  for (const auto& r : rows) {
    add(all, r);
    if (r.pss_kib < min_pss_kib) {
      add(rest, r);
      continue;
    }
    std::printf("%10ld %10ld %10ld  %s\n", r.pss_kib, r.rss_kib, r.private_dirty_kib, r.what.c_str());
  }
  if (rest.mappings > 0)
    std::printf("%10ld %10ld %10ld  %s: %ld\n", rest.pss_kib, rest.rss_kib, rest.private_dirty_kib, rest.what.c_str(),
                rest.mappings);
  std::printf("%10ld %10ld %10ld  %s\n", all.pss_kib, all.rss_kib, all.private_dirty_kib, all.what.c_str());
}

// Bytes the loader maps from the file: the binary without its debug sections.
inline long loaded_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::string_view(reinterpret_cast<char*>(eh.e_ident), 4) != ELFMAG ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    return -1;
  long total = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return -1;
    if (ph.p_type == PT_LOAD) total += static_cast<long>(ph.p_filesz);
  }
  return total;
}

// How the binary gets into the agent directory: a copy of its own, or a hard link to one file
// that many agents share (as one installed binary would be: its pages are in memory once).
enum class BinaryPlacement { kCopy, kHardLink };

// A temporary agent directory with the binary, .env and credentials.dat; the running agent in
// it. Everything is removed on destruction, the agent killed if still alive.
class AgentSandbox {
 public:
  // Empty error() means ready to Spawn(). A hard link needs binary on the temporary directory's
  // file system.
  AgentSandbox(const std::string& binary, const std::string& server_url, const std::string& log_level,
               const std::string& agent_id = kAgentId, BinaryPlacement placement = BinaryPlacement::kCopy) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tlx-load-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::error_code ec;
    if (placement == BinaryPlacement::kHardLink) {
      std::filesystem::create_hard_link(binary, this->binary(), ec);
    } else {
      std::filesystem::copy_file(binary, this->binary(), ec);
    }
    if (ec) {
      error_ = (placement == BinaryPlacement::kHardLink ? "link " : "copy ") + binary + ": " + ec.message();
      return;
    }
    std::filesystem::permissions(this->binary(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::string env = "AGENT_SERVER_URL=" + server_url + "\nAGENT_LOG_LEVEL=" + log_level + "\nAGENT_MODULES_ENABLED=\n";
    if (auto st = core::write_file(file(".env"), env, 0644); !st) {
      error_ = ".env: " + st.error().text();
      return;
    }
    if (auto st = secrets::Save(file("credentials.dat"), agent_id, kAgentKey, ""); !st) {
      error_ = "credentials.dat: " + st.error().text();
      return;
    }
  }
  ~AgentSandbox() {
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  AgentSandbox(const AgentSandbox&) = delete;
  AgentSandbox& operator=(const AgentSandbox&) = delete;

  const std::string& error() const { return error_; }
  std::string binary() const { return file("telvarinox-agent"); }
  std::string file(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }
  pid_t pid() const { return pid_; }

  bool Spawn() {
    std::vector<std::string> args{binary()};
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      // The .env decides the agent's settings.
      if (!kv.starts_with("AGENT_") && !kv.starts_with("TLX_DEV_SYSTEM_ROOT=")) envs.push_back(kv);
    }
    // Whatever the agent would write system-wide lands in its directory.
    envs.push_back("TLX_DEV_SYSTEM_ROOT=" + file("system-root"));
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string out = file("stdout.txt"), err = file("stderr.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    // The platform's listener and the tool's own sockets stay with the tool.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid_ > 0;
  }

  bool alive() {
    if (pid_ <= 0 || exit_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return false;
    }
    return true;
  }

  // SIGTERM, then SIGKILL after grace. Exit code, or -signal.
  std::optional<int> Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return std::nullopt;
    if (alive()) ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + grace;
    while (alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (alive()) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      exit_ = -SIGKILL;
    }
    return exit_;
  }

  // For the watchdog: no waiting, no locks.
  void Abandon() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string diagnostics() const {
    return "--- agent stderr (tail) ---\n" + tail(slurp(file("stderr.txt")), 2000) + "\n--- agent log (tail) ---\n" +
           tail(slurp(file("telvarinox-agent.log")), 2000) + "\n";
  }

 private:
  std::string dir_, error_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

// A helper process of the bench itself (the raw echo peer): spawned with arguments, killed at the end.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) : args_(std::move(args)) {}
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool Spawn() {
    std::vector<char*> av;
    for (auto& a : args_) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  bool alive() {
    if (pid_ <= 0 || ended_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  // SIGTERM, so that a forking peer takes its children along; SIGKILL after 5 s.
  void Stop() {
    if (!alive()) return;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!alive()) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ended_ = true;
  }

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Ends the whole tool if it overruns its own limit, so that nothing is left running.
class Watchdog {
 public:
  Watchdog(std::chrono::steady_clock::time_point fire_at, std::function<void()> on_overrun)
      : t_([this, fire_at, f = std::move(on_overrun)] {
          std::unique_lock lk(mu_);
          if (cv_.wait_until(lk, fire_at, [&] { return done_; })) return;
          std::fprintf(stderr, "watchdog: time limit overrun, killing the agent and exiting\n");
          f();
          std::_Exit(3);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// Starts the agent and waits for its link; on failure says why on stderr and stops it.
inline bool SpawnAndConnect(AgentSandbox& agent, devplatform::PlatformServer& server, std::chrono::seconds limit,
                            std::chrono::milliseconds stop_grace) {
  if (!agent.Spawn()) {
    std::fprintf(stderr, "spawn %s failed\n", agent.binary().c_str());
    return false;
  }
  if (!server.WaitForAgents(1, limit)) {
    std::fprintf(stderr, "the agent did not connect within %llds\n%s", static_cast<long long>(limit.count()),
                 agent.diagnostics().c_str());
    agent.Stop(stop_grace);
    return false;
  }
  return true;
}

// Go-style duration text in the agent's log ("1.25s", "1m0.5s", "812ms") in seconds; NAN when unreadable.
inline double go_duration(std::string_view s) {
  double total = 0;
  bool any = false;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0) return NAN;
    double v = std::strtod(std::string(s.substr(0, n)).c_str(), nullptr);
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    if (unit == "h") v *= 3600;
    else if (unit == "m") v *= 60;
    else if (unit == "s") {
    } else if (unit == "ms") v /= 1e3;
    else if (unit == "us" || unit == "\xC2\xB5s") v /= 1e6;
    else if (unit == "ns") v /= 1e9;
    else return NAN;
    total += v;
    any = true;
  }
  return any ? total : NAN;
}

}  // namespace tlx::bench

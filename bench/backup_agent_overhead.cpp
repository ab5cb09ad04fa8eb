// One backup of the same data (200 MiB by default) run by restic directly and through the real
// agent (the platform's "backup.run", progress on), on Linux and, when given, under Wine with
// telvarinox-agent.exe and restic.exe. Prints per round the wall time and the CPU time of each
// side and the agent's overhead in both, and the CPU of the agent's own processes (restic's
// own varies from run to run by more than the agent adds).
//
// CPU is counted the same way for both sides: every process below this tool, which makes itself
// the subreaper so that what Wine double-forks (restic.exe, its console host) stays below it,
// from /proc at the start and the end of the run, plus what was reaped meanwhile. Under Wine that
// includes the wineserver and the prefix's own processes. Only the side measured runs: the agent
// is started before its run and stopped after it; the platform lives in this process.
//
//   backup_agent_overhead --agent LINUX_AGENT [--restic PATH] [--wine-agent AGENT_EXE
//                         --restic-exe RESTIC_EXE] [--mib 200] [--files 2000] [--rounds 3]
//                         [--by-process]   (also the CPU of each program, for finding the overhead)
// (bench/windows/backup_overhead_wine.sh finds the programs of the usual builds.)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_sandbox.h"
#include "core/file.h"
#include "core/json.h"
#include "devplatform/platform_server.h"

extern char** environ;

using namespace tlx;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

constexpr const char* kCode = "BENCH-BACKUP";
constexpr const char* kRepoPassword = "bench-only-repo";
const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// What one process has used: itself, and the children it has reaped.
struct Use {
  double own = 0, children = 0;
};

// Names of the processes seen, for the breakdown: the program's file name, also of a Windows
// program ("Z:\\...\\restic.exe"); of a process already ended, its short name.
class Names {
 public:
  void see(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::string cmd = bench::slurp(dir + "/cmdline");
    cmd = cmd.substr(0, cmd.find('\0'));
    auto slash = cmd.find_last_of("/\\");
    if (slash != std::string::npos) cmd.erase(0, slash + 1);
    std::lock_guard lk(mu_);
    if (!cmd.empty()) {
      names_[pid] = cmd;  // the latest: a Wine process starts as "wine" and becomes its program
    } else if (!names_.contains(pid)) {
      std::string comm = bench::slurp(dir + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (!comm.empty()) names_[pid] = comm;
    }
  }
  std::string of(pid_t pid) {
    std::lock_guard lk(mu_);
    auto it = names_.find(pid);
    return it == names_.end() ? "pid " + std::to_string(pid) : it->second;
  }

 private:
  std::mutex mu_;
  std::map<pid_t, std::string> names_;
};
Names g_names;

// Everything this tool started is reaped here, the orphans handed to it included, with what
// each one used.
class Reaper {
 public:
  Reaper() : t_([this] { loop(); }) {}
  ~Reaper() {
    stop_ = true;
    t_.join();
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return reaped_.size();
  }
  std::vector<std::pair<pid_t, double>> since(size_t from, size_t to) {
    std::lock_guard lk(mu_);
    return {reaped_.begin() + static_cast<std::ptrdiff_t>(from), reaped_.begin() + static_cast<std::ptrdiff_t>(to)};
  }
  std::optional<int> wait(pid_t pid, steady::duration limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return status_.contains(pid); })) return std::nullopt;
    int st = status_[pid];
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  void loop() {
    while (!stop_) {
      int st = 0;
      rusage ru{};
      // Seen (named) before it is reaped; its /proc entry goes with the reaping.
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      g_names.see(info.si_pid);
      pid_t pid = ::wait4(info.si_pid, &st, WNOHANG, &ru);
      if (pid <= 0) continue;
      std::lock_guard lk(mu_);
      reaped_.emplace_back(pid, seconds(ru.ru_utime) + seconds(ru.ru_stime));
      status_[pid] = st;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<pid_t, double>> reaped_;
  std::map<pid_t, int> status_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

Reaper* g_reaper = nullptr;

// Every process below this one.
std::map<pid_t, Use> tree_use() {
  std::map<pid_t, Use> out;
  for (pid_t pid : bench::descendants(::getpid())) {
    std::string stat = bench::slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f;
    std::istringstream rest(stat.substr(close + 2));
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 15) continue;  // fields 14 to 17 of the line: utime, stime, cutime, cstime
    out[pid] = {(std::stod(f[11]) + std::stod(f[12])) / kTick, (std::stod(f[13]) + std::stod(f[14])) / kTick};
    g_names.see(pid);
  }
  return out;
}

struct CpuMark {
  std::map<pid_t, Use> tree;
  size_t reaped = 0;
  static CpuMark now() { return {tree_use(), g_reaper->count()}; }
};

// CPU per program between two marks: alive at the end minus alive at the start, plus what was
// reaped between. A process that ended meanwhile and was reaped by another is in that one's
// children's figure, whoever that was (Linux restic in the agent's); its own start figure is
// taken off.
std::map<std::string, double> cpu_between(const CpuMark& a, const CpuMark& b) {
  std::map<std::string, double> by;
  auto start = [&](pid_t pid) {
    auto it = a.tree.find(pid);
    return it == a.tree.end() ? Use{} : it->second;
  };
  std::set<pid_t> accounted;
  for (auto& [pid, u] : b.tree) {
    Use s = start(pid);
    by[g_names.of(pid)] += u.own - s.own;
    if (u.children != s.children) by[g_names.of(pid) + " (its children)"] += u.children - s.children;
    accounted.insert(pid);
  }
  for (auto& [pid, cpu] : g_reaper->since(a.reaped, b.reaped)) {
    Use s = start(pid);
    by[g_names.of(pid)] += cpu - s.own - s.children;
    accounted.insert(pid);
  }
  for (auto& [pid, u] : a.tree)
    if (!accounted.contains(pid)) by[g_names.of(pid)] -= u.own + u.children;
  return by;
}

double total(const std::map<std::string, double>& by) {
  double sum = 0;
  for (auto& [name, s] : by) sum += s;
  return sum;
}

// The agent's process itself, without restic, and under Wine the console host its restic.exe
// gets.
double agents_own(const std::map<std::string, double>& by) {
  double sum = 0;
  for (auto& [name, s] : by)
    if ((name.starts_with("telvarinox-agen") && !name.ends_with("(its children)")) || name == "conhost.exe") sum += s;
  return sum;
}

std::string loadavg() {
  std::string l = bench::slurp("/proc/loadavg");
  auto sp = l.find(' ', l.find(' ', l.find(' ') + 1) + 1);
  return l.substr(0, sp);
}

// Members all have initializers so that designated initializers name only what they change.
struct Spawn {
  std::vector<std::string> argv{};
  std::map<std::string, std::string> env{};  // over ours
  std::string cwd = "/";
  std::string out = "/dev/null";  // stdout and stderr
};

pid_t spawn(const Spawn& s) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && !kv.starts_with("AGENT_")) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : s.env) env[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> args = s.argv;
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, s.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs to its end; the exit code, or nothing when it could not start or overran the limit.
std::optional<int> run(const Spawn& s, steady::duration limit = 10min) {
  pid_t pid = spawn(s);
  if (pid <= 0) return std::nullopt;
  auto code = g_reaper->wait(pid, limit);
  if (!code) {
    ::kill(pid, SIGKILL);
    g_reaper->wait(pid, 10s);
  }
  return code;
}

std::string windows_path(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

struct Side {
  std::string name{};
  bool wine = false;
  std::string agent{}, restic{};
  fs::path dir{};  // agent directory, repositories, logs
  std::map<std::string, std::string> env{};
  std::string src{};  // the data as the side's restic names it
  std::string path(const fs::path& p) const { return wine ? windows_path(p) : p.string(); }
  std::vector<std::string> prog(const std::string& exe) const {
    if (wine) return {"wine", exe};
    return {exe};
  }
};

struct Figures {
  double wall = 0, cpu = 0;
  std::map<std::string, double> by{};  // CPU per program
  int progress = 0;
  bool ok = false;
};

class Bench {
 public:
  explicit Bench(devplatform::PlatformServer& server) : server_(server) {}

  bool prepare(Side& side) {
    fs::create_directories(side.dir / "agent");
    fs::create_directories(side.dir / "bin");
    // As shipped: stripped.
    std::string agent_name = side.wine ? "telvarinox-agent.exe" : "telvarinox-agent";
    fs::path copy = side.dir / "agent" / agent_name;
    std::string strip = side.wine ? "x86_64-w64-mingw32-strip" : "strip";
    if (run({.argv = {strip, "-o", copy.string(), side.agent}, .out = (side.dir / "strip.log").string()}) != 0)
      fs::copy_file(side.agent, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
    side.agent = copy.string();
    if (side.wine) {
      fs::copy_file(side.restic, side.dir / "bin" / "restic.exe", fs::copy_options::overwrite_existing);
      side.restic = (side.dir / "bin" / "restic.exe").string();
      side.env["WINEPATH"] = side.path(side.dir / "bin");
    }
    side.env["RESTIC_CACHE_DIR"] = side.path(side.dir / "cache");
    std::string env = "AGENT_SERVER_URL=" + server_.url() + "\nAGENT_LOG_LEVEL=info\n";
    if (auto st = core::write_file((side.dir / "agent" / ".env").string(), env, 0644); !st) return false;
    auto reg = side.prog(side.agent);
    reg.insert(reg.end(), {"--register", kCode});
    if (run({.argv = reg, .env = side.env, .cwd = (side.dir / "agent").string(), .out = (side.dir / "register.log").string()},
            3min) != 0) {
      std::fprintf(stderr, "%s: --register failed:\n%s\n", side.name.c_str(),
                   bench::tail(bench::slurp((side.dir / "register.log").string()), 2000).c_str());
      return false;
    }
    return true;
  }

  // restic alone, its output thrown away as a terminal-less run would.
  Figures direct(Side& side, const std::string& tag) {
    Figures f;
    auto env = side.env;
    env["RESTIC_REPOSITORY"] = side.path(side.dir / ("direct-" + tag));
    env["RESTIC_PASSWORD"] = kRepoPassword;
    auto init = side.prog(side.restic);
    init.push_back("init");
    if (run({.argv = init, .env = env, .out = (side.dir / "direct.log").string()}) != 0) return f;
    auto backup = side.prog(side.restic);
    backup.insert(backup.end(), {"backup", "--json", side.src});
    std::this_thread::sleep_for(1s);
    auto c0 = CpuMark::now();
    auto t0 = steady::now();
    auto code = run({.argv = backup, .env = env});
    f.wall = std::chrono::duration<double>(steady::now() - t0).count();
    std::this_thread::sleep_for(300ms);  // what ended with it is reaped by then
    f.by = cpu_between(c0, CpuMark::now());
    f.cpu = total(f.by);
    f.ok = code == 0;
    fs::remove_all(side.dir / ("direct-" + tag));
    return f;
  }

  // The same through the agent: started, the module installed (which creates the repository),
  // then "backup.run" timed from the command to its result; the agent stopped after it.
  Figures through_agent(Side& side, const std::string& tag) {
    Figures f;
    size_t before = server_.Agents().size();
    pid_t pid = spawn({.argv = side.prog(side.agent), .env = side.env, .cwd = (side.dir / "agent").string(),
                       .out = (side.dir / "agent.out").string()});
    if (pid <= 0 || !server_.WaitForAgents(before + 1, 3min)) {
      std::fprintf(stderr, "%s: the agent did not connect\n", side.name.c_str());
      stop_agent(side, pid);
      return f;
    }
    std::string repo = side.path(side.dir / ("agent-" + tag));
    core::ojson config{{"repoPath", repo}, {"password", kRepoPassword}, {"paths", {side.src}}};
    if (!command("install-" + tag, "install_module", {{"module", "backup"}, {"config", config}}, 3min)) {
      std::fprintf(stderr, "%s: install_module got no answer\n", side.name.c_str());
      stop_agent(side, pid);
      return f;
    }
    std::this_thread::sleep_for(1s);
    progress_ = 0;
    auto c0 = CpuMark::now();
    auto t0 = steady::now();
    auto result = command("run-" + tag, "execute",
                          {{"module", "backup"}, {"command", {{"name", "backup.run"}, {"params", {{"runLogId", 1}}}}}}, 10min);
    f.wall = std::chrono::duration<double>(steady::now() - t0).count();
    std::this_thread::sleep_for(300ms);
    f.by = cpu_between(c0, CpuMark::now());
    f.cpu = total(f.by);
    f.progress = progress_;
    f.ok = result && (*result)["data"].value("success", false) && (*result)["data"]["result"].value("status", "") == "completed";
    if (!f.ok) std::fprintf(stderr, "%s: backup.run: %s\n", side.name.c_str(), result ? core::dump(*result).substr(0, 2000).c_str() : "no answer");
    stop_agent(side, pid);
    fs::remove_all(side.dir / ("agent-" + tag));
    return f;
  }

 private:
  // Sends a command and waits for its result; progress messages meanwhile are counted.
  std::optional<core::ojson> command(const std::string& id, const std::string& name, core::ojson payload,
                                     steady::duration limit) {
    server_.SendToAgent(core::dump(core::ojson{{"type", "command"}, {"commandId", id}, {"command", name}, {"payload", payload}}));
    auto until = steady::now() + limit;
    while (steady::now() < until) {
      auto text = server_.NextMessage(std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()));
      if (!text) break;
      auto j = core::parse_ojson(*text);
      if (!j || !j->is_object()) continue;
      std::string type = j->value("type", "");
      if (type == "progress") ++progress_;
      if (type == "result" && j->value("commandId", "") == id) return *j;
    }
    return std::nullopt;
  }

  void stop_agent(const Side& side, pid_t pid) {
    if (pid <= 0) return;
    // Under Wine SIGINT is the console's Ctrl+C, the agent's stop; SIGTERM would kill it.
    ::kill(pid, side.wine ? SIGINT : SIGTERM);
    if (!g_reaper->wait(pid, 60s)) {
      ::kill(pid, SIGKILL);
      g_reaper->wait(pid, 10s);
    }
    while (server_.Agents().size() > 0 && server_.NextMessage(100ms)) {
    }
  }

  devplatform::PlatformServer& server_;
  int progress_ = 0;
};

void make_data(const fs::path& dir, int mib, int files) {
  std::mt19937_64 rng(42);
  size_t each = (static_cast<size_t>(mib) << 20) / static_cast<size_t>(files) / 8 * 8;
  std::string block(each, '\0');
  for (int i = 0; i < files; ++i) {
    for (size_t k = 0; k < block.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + k, &v, 8);
    }
    auto sub = dir / std::to_string(i / 100);
    fs::create_directories(sub);
    (void)core::write_file((sub / (std::to_string(i) + ".bin")).string(), block, 0644);
  }
}

std::string breakdown(const std::map<std::string, double>& by) {
  std::vector<std::pair<double, std::string>> v;
  for (auto& [name, cpu] : by)
    if (cpu >= 0.005 || cpu <= -0.005) v.emplace_back(cpu, name);
  std::sort(v.rbegin(), v.rend());
  std::string out;
  char buf[64];
  for (auto& [cpu, name] : v) {
    std::snprintf(buf, sizeof buf, " %.2f", cpu);
    out += (out.empty() ? "" : ", ") + name + buf;
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: backup_agent_overhead --agent LINUX_AGENT [--restic PATH] [--wine-agent AGENT_EXE --restic-exe "
               "RESTIC_EXE] [--mib N] [--files N] [--rounds N] [--by-process]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--restic", "restic"}, {"--mib", "200"}, {"--files", "2000"}, {"--rounds", "3"}};
  bool by_process = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--by-process") by_process = true;
    else if (i + 1 < argc) {
      opt[argv[i]] = argv[i + 1];
      ++i;
    } else {
      return usage();
    }
  }
  if (!opt.contains("--agent") || opt.contains("--wine-agent") != opt.contains("--restic-exe")) return usage();
  int mib = std::atoi(opt["--mib"].c_str()), files = std::atoi(opt["--files"].c_str()),
      rounds = std::atoi(opt["--rounds"].c_str());
  if (mib <= 0 || files <= 0 || rounds <= 0) return usage();
  std::string restic = core::find_in_path(opt["--restic"]);
  if (restic.empty()) {
    std::fprintf(stderr, "backup_agent_overhead: %s not found\n", opt["--restic"].c_str());
    return 2;
  }

  // Orphans (Wine double-forks every Windows process) come to this process, which reaps them.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("prctl(PR_SET_CHILD_SUBREAPER)");
    return 1;
  }
  Reaper reaper;
  g_reaper = &reaper;

  std::string tmpl = (fs::temp_directory_path() / "tlx-backup-agent-overhead-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path work = tmpl;
  fs::path data = work / "data";
  make_data(data, mib, files);
  std::printf("data: %d files, %d MiB of random bytes\n", files, mib);

  devplatform::PlatformServer server({.agent_id = bench::kAgentId, .agent_key = bench::kAgentKey});
  server.SetHttpHandler([](const std::string& method, const std::string& target, const devplatform::HttpHeaders&,
                           const std::string&) {
    if (method != "POST" || target != "/api/v1/agents/register-by-code") return devplatform::HttpReply{404, {}, ""};
    core::ojson r{{"agentId", bench::kAgentId}, {"apiKey", bench::kAgentKey}, {"serverUrl", ""}, {"tenantId", 1},
                  {"exitPasswordHash", ""}};
    return devplatform::HttpReply{201, {{"Content-Type", "application/json"}}, core::dump(r)};
  });
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "platform: %s\n", st.error().text().c_str());
    return 1;
  }

  std::vector<Side> sides;
  sides.push_back({.name = "linux", .agent = opt["--agent"], .restic = restic, .dir = work / "linux", .src = data.string()});
  bool wine = opt.contains("--wine-agent");
  if (wine) {
    // A prefix of its own, made whole first; then one wineserver kept for the whole run, below
    // this process like everything of Wine's.
    ::setenv("WINEPREFIX", (work / "wine").c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    fs::create_directories(work / "wine");
    std::string log = (work / "wineboot.log").string();
    (void)run({.argv = {"wineboot", "-i"}, .out = log});
    (void)run({.argv = {"wineserver", "-w"}, .out = log});
    (void)run({.argv = {"wineserver", "-p"}, .out = log});
    (void)run({.argv = {"wine", "cmd", "/c", "exit"}, .out = log});
    sides.push_back({.name = "wine",
                     .wine = true,
                     .agent = opt["--wine-agent"],
                     .restic = opt["--restic-exe"],
                     .dir = work / "wine-side",
                     .src = windows_path(data)});
  }

  Bench bench(server);
  int status = 0;
  for (auto& side : sides) {
    if (!bench.prepare(side)) {
      status = 1;
      break;
    }
    // Warm: the data in the page cache, Wine's first start of restic.exe behind it.
    (void)bench.direct(side, "warm");
  }
  std::map<std::string, std::vector<double>> wall_ratio, cpu_ratio, own_ratio;
  for (int round = 0; status == 0 && round < rounds; ++round) {
    for (auto& side : sides) {
      // Alternating which goes first, so that neither always finds the other's leftovers.
      std::string load_before = loadavg();
      Figures d, a;
      std::string tag = std::to_string(round);
      if (round % 2 == 0) {
        d = bench.direct(side, tag);
        a = bench.through_agent(side, tag);
      } else {
        a = bench.through_agent(side, tag);
        d = bench.direct(side, tag);
      }
      if (!d.ok || !a.ok) {
        std::fprintf(stderr, "round %d %s: a backup failed (direct %s, agent %s)\n", round, side.name.c_str(),
                     d.ok ? "ok" : "failed", a.ok ? "ok" : "failed");
        status = 1;
        break;
      }
      double w = 100 * (a.wall - d.wall) / d.wall, c = 100 * (a.cpu - d.cpu) / d.cpu;
      wall_ratio[side.name].push_back(w);
      cpu_ratio[side.name].push_back(c);
      own_ratio[side.name].push_back(100 * agents_own(a.by) / d.cpu);
      std::printf(
          "round %d %-5s (%s first; load %s -> %s): restic directly %.2f s wall, %.2f s CPU | through the agent %.2f s "
          "wall, %.2f s CPU (the agent's own processes %.3f s), %d progress messages | overhead: wall %+.1f %%, CPU "
          "%+.1f %%\n",
          round + 1, side.name.c_str(), round % 2 == 0 ? "direct" : "agent", load_before.c_str(), loadavg().c_str(),
          d.wall, d.cpu, a.wall, a.cpu, agents_own(a.by), a.progress, w, c);
      if (by_process) {
        std::printf("  CPU by program, restic directly: %s\n  CPU by program, through the agent: %s\n", breakdown(d.by).c_str(),
                    breakdown(a.by).c_str());
      }
      std::fflush(stdout);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (auto& side : sides) {
    if (!wall_ratio.contains(side.name)) continue;
    std::printf("%s: median overhead of %zu rounds: wall %+.1f %%, CPU %+.1f %%; the agent's own processes %.2f %% of "
                "restic's CPU\n",
                side.name.c_str(), wall_ratio[side.name].size(), median(wall_ratio[side.name]),
                median(cpu_ratio[side.name]), median(own_ratio[side.name]));
  }
  server.Stop();
  if (wine) (void)run({.argv = {"wineserver", "-k"}, .out = (work / "wineboot.log").string()});
  // Whatever of ours is left, by its number.
  for (pid_t pid : bench::descendants(::getpid())) ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(200ms);
  fs::remove_all(work);
  return status;
}

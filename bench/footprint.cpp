// Idle footprint beside the reference agents, in one run: the real agent linked to the
// loopback development platform, zabbix_agentd (C) and zabbix_agent2 (Go) in passive mode on
// loopback, all left alone, then PSS and RSS summed over each process tree from
// /proc/<pid>/smaps_rollup. Also each one's start: the agent's from spawn to its link being
// up at the platform, the reference agents' from spawn to accepting on their port.
//
//   footprint <agent-binary> [seconds=70]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "agent_sandbox.h"
#include "core/file.h"
#include "devplatform/platform_server.h"

using namespace tlx;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kStartLimit = 20s;
constexpr auto kStopGrace = 15s;

struct Tree {
  long pss_kib = 0, rss_kib = 0, anon_kib = 0;
  long own_kib = -1;  // pages that no process outside the tree maps; -1: not readable (needs root)
  int processes = 0;
};

long rollup_field(const std::string& rollup, std::string_view key) {
  auto p = rollup.find(std::string(key) + ":");
  if (p == std::string::npos) return 0;
  return std::strtol(rollup.c_str() + p + key.size() + 1, nullptr, 10);
}

// The memory that would go with the tree: each resident page that no process outside it maps
// (its count of mappings, /proc/kpagecount, is the number of times the tree maps it). Unlike PSS
// it does not depend on who else maps the same libraries: a process that stops mapping pages it
// does not use lowers its own PSS and raises every other sharer's.
long own_kib(const std::vector<pid_t>& pids) {
  std::map<uint64_t, uint64_t> in_tree;  // page frame -> mappings within the tree
  for (pid_t pid : pids) {
    FILE* pagemap = std::fopen(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), "re");
    if (pagemap == nullptr) return -1;
    std::istringstream maps(bench::slurp("/proc/" + std::to_string(pid) + "/maps"));
    std::vector<uint64_t> entries;
    for (std::string line; std::getline(maps, line);) {
      uint64_t lo = 0, hi = 0;
      if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &lo, &hi) != 2 || line.find("[vsyscall]") != std::string::npos)
        continue;
      entries.resize((hi - lo) / 4096);
      if (std::fseek(pagemap, static_cast<long>(lo / 4096 * 8), SEEK_SET) != 0 ||
          std::fread(entries.data(), 8, entries.size(), pagemap) != entries.size())
        continue;
      for (uint64_t e : entries) {
        uint64_t frame = e & ((1ull << 55) - 1);
        if ((e >> 63) != 0 && frame != 0) ++in_tree[frame];
      }
    }
    std::fclose(pagemap);
    if (in_tree.empty()) return -1;  // frames read as 0 without the right to see them
  }
  FILE* counts = std::fopen("/proc/kpagecount", "re");
  if (counts == nullptr) return -1;
  long pages = 0;
  for (auto [frame, n] : in_tree) {
    uint64_t total = 0;
    if (std::fseek(counts, static_cast<long>(frame * 8), SEEK_SET) == 0 && std::fread(&total, 8, 1, counts) == 1 &&
        total <= n)
      ++pages;
  }
  std::fclose(counts);
  return pages * 4;
}

// The process and every descendant.
Tree measure_tree(pid_t root) {
  auto pids = bench::descendants(root);
  pids.push_back(root);
  Tree t;
  for (pid_t pid : pids) {
    std::string rollup = bench::slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
    t.pss_kib += rollup_field(rollup, "Pss");
    t.rss_kib += rollup_field(rollup, "Rss");
    t.anon_kib += rollup_field(rollup, "Pss_Anon");
    ++t.processes;
  }
  t.own_kib = own_kib(pids);
  return t;
}

// Zabbix takes ports 1024..32767 only: the first free one from a pid-based start.
uint16_t free_port() {
  for (int i = 0; i < 2000; ++i) {
    auto port = static_cast<uint16_t>(20000 + (::getpid() * 7 + i) % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A reference agent in passive mode: its configuration under dir, started in the foreground.
struct Reference {
  std::string name;
  std::unique_ptr<bench::Peer> peer;
  uint16_t port = 0;
  double start_ms = NAN;
  Tree tree;
};

bool start_reference(Reference& r, const std::string& binary, const std::string& dir, bool agent2) {
  r.port = free_port();
  std::string conf = dir + "/" + r.name + ".conf";
  std::string text = "ListenIP=127.0.0.1\nListenPort=" + std::to_string(r.port) +
                     "\nServer=127.0.0.1\nServerActive=\nHostname=footprint\nPidFile=" + dir + "/" + r.name +
                     ".pid\nLogFile=" + dir + "/" + r.name + ".log\n";
  text += agent2 ? "ControlSocket=" + dir + "/" + r.name + ".sock\n" : "AllowRoot=1\n";
  if (!core::write_file(conf, text, 0644)) return false;
  r.peer = std::make_unique<bench::Peer>(std::vector<std::string>{binary, "-c", conf, "-f"});
  auto t0 = steady::now();
  if (!r.peer->Spawn()) return false;
  while (steady::now() - t0 < kStartLimit) {
    if (accepts(r.port)) {
      r.start_ms = std::chrono::duration<double, std::milli>(steady::now() - t0).count();
      return true;
    }
    if (!r.peer->alive()) return false;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 70;
  if (argc < 2 || argc > 3 ||
      (argc == 3 && (std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), seconds).ec != std::errc() ||
                     seconds < 1 || seconds > 3600))) {
    std::fprintf(stderr, "usage: %s <agent-binary> [seconds=70, 1..3600]\n", argv[0]);
    return 2;
  }
  std::string binary = argv[1];
  devplatform::PlatformServer server({0, bench::kAgentId, bench::kAgentKey, true});
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "platform: %s\n", st.error().text().c_str());
    return 1;
  }
  server.SetOnMessage([](uint64_t, const std::string&) {});
  bench::AgentSandbox agent(binary, server.url(), "info");
  if (!agent.error().empty()) {
    std::fprintf(stderr, "agent directory: %s\n", agent.error().c_str());
    return 1;
  }
  bench::Watchdog watchdog(steady::now() + 3 * kStartLimit + std::chrono::seconds(seconds) + kStopGrace + 30s,
                           [&agent] { agent.Abandon(); });

  // Start to connected: the binary is read once before, so that neither side pays for the disk.
  (void)bench::slurp(agent.binary());
  auto t0 = steady::now();
  if (!bench::SpawnAndConnect(agent, server, kStartLimit, kStopGrace)) return 1;
  double agent_start_ms = std::chrono::duration<double, std::milli>(steady::now() - t0).count();

  std::vector<Reference> refs(2);
  refs[0].name = "zabbix_agentd";
  refs[1].name = "zabbix_agent2";
  std::string dir = agent.file("reference");
  std::filesystem::create_directories(dir);
  for (auto& r : refs) {
    std::string bin = "/usr/sbin/" + r.name;
    if (!std::filesystem::exists(bin)) {
      std::printf("%s is not installed (scripts/install-bench-deps.sh): left out\n", r.name.c_str());
      continue;
    }
    (void)bench::slurp(bin);
    if (!start_reference(r, bin, dir, r.name == "zabbix_agent2")) {
      std::printf("%s did not start: left out; its log: %s\n", r.name.c_str(),
                  bench::tail(bench::slurp(dir + "/" + r.name + ".log"), 600).c_str());
      r.peer.reset();
    }
  }

  std::printf("idling %ld s, all started; load average: %s", seconds, bench::slurp("/proc/loadavg").c_str());
  auto until = steady::now() + std::chrono::seconds(seconds);
  auto cpu0 = bench::read_proc(agent.pid());
  while (steady::now() < until) {
    while (server.NextMessage(0ms)) {
    }
    if (!agent.alive()) {
      std::fprintf(stderr, "the agent ended during the idle time\n%s", agent.diagnostics().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::min<steady::duration>(500ms, until - steady::now()));
  }
  auto cpu1 = bench::read_proc(agent.pid());
  Tree mine = measure_tree(agent.pid());
  auto mappings = bench::smaps_by_mapping(agent.pid(), agent.binary());
  for (auto& r : refs)
    if (r.peer) r.tree = measure_tree(r.peer->pid());

  std::printf("\n%-16s %10s %10s %10s %10s %6s %14s\n", "", "PSS KiB", "RSS KiB", "anon KiB", "own KiB", "procs",
              "start ms");
  std::printf("%-16s %10ld %10ld %10ld %10ld %6d %14.1f  (to connected)\n", "telvarinox-agent", mine.pss_kib,
              mine.rss_kib, mine.anon_kib, mine.own_kib, mine.processes, agent_start_ms);
  for (const auto& r : refs)
    if (r.peer)
      std::printf("%-16s %10ld %10ld %10ld %10ld %6d %14.1f  (to listening)\n", r.name.c_str(), r.tree.pss_kib,
                  r.tree.rss_kib, r.tree.anon_kib, r.tree.own_kib, r.tree.processes, r.start_ms);
  std::printf("(own: resident pages that no process outside the tree maps, what would go with it)\n");
  std::printf("\nagent / reference, same run:\n");
  for (const auto& r : refs)
    if (r.peer && r.tree.pss_kib > 0) {
      std::printf("  PSS / %-14s %.2fx   RSS %.2fx", r.name.c_str(),
                  static_cast<double>(mine.pss_kib) / static_cast<double>(r.tree.pss_kib),
                  static_cast<double>(mine.rss_kib) / static_cast<double>(r.tree.rss_kib));
      if (mine.own_kib > 0 && r.tree.own_kib > 0)
        std::printf("   own %.2fx", static_cast<double>(mine.own_kib) / static_cast<double>(r.tree.own_kib));
      std::printf("   start %.2fx\n", agent_start_ms / r.start_ms);
    }
  std::printf("\ntelvarinox-agent by mapping:\n");
  bench::print_mappings(mappings);
  std::printf("agent idle CPU: %.3f s over %ld s; still connected: %s\n", cpu1.cpu_s - cpu0.cpu_s, seconds,
              server.Agents().empty() ? "no" : "yes");
  for (auto& r : refs) r.peer.reset();
  auto exit = agent.Stop(kStopGrace);
  std::printf("agent stopped with SIGTERM: exit %s\n", exit ? std::to_string(*exit).c_str() : "?");
  server.Stop();
  return 0;
}

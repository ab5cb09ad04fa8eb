// What the agent costs while nothing happens: the real binary linked to the loopback
// development platform, left alone for a while, then measured from /proc.
//
//   idle_footprint <agent-binary> [seconds=60] [checks=0]
//
// With checks, the monitoring module is given that many service checks (TCP against a local
// listener, disk, process; none starts a child) right after connecting.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#include "agent_sandbox.h"
#include "tcp_sink.h"
#include "devplatform/platform_server.h"

using namespace tlx;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = 20s;
constexpr auto kStopGrace = 15s;

// Atomic because the server's callback increments them while main reads them. Each is loaded on
// its own, so figures printed together need not belong to the same instant.
struct Counters {
  std::atomic<uint64_t> total{0}, heartbeats{0}, logs{0}, metrics{0};
};

void print_figures(const char* when, const bench::ProcFigures& f) {
  std::printf("%-22s VmRSS %6ld KiB (anon %ld, file %ld)  VmHWM %6ld KiB  VmSize %7ld KiB  threads %ld  CPU %.2f s (user %.2f, sys %.2f)\n",
              when, f.rss_kib, f.rss_anon_kib, f.rss_file_kib, f.hwm_kib, f.vm_kib, f.threads, f.cpu_s, f.user_s, f.sys_s);
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60;
  long checks = 0;
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s <agent-binary> [seconds=60] [checks=0]\n", argv[0]);
    return 2;
  }
  // from_chars stops at the first character that does not fit, so the end pointer is compared as
  // well: "60s" would parse as 60 but is refused.
  if (argc == 4) {
    std::string_view v(argv[3]);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), checks);
    if (ec != std::errc() || p != v.data() + v.size() || checks < 0 || checks > 1000) {
      std::fprintf(stderr, "checks: 0..1000\n");
      return 2;
    }
  }
  if (argc >= 3) {
    std::string_view v(argv[2]);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (ec != std::errc() || p != v.data() + v.size() || seconds < 1 || seconds > 3600) {
      std::fprintf(stderr, "seconds: 1..3600\n");
      return 2;
    }
  }
  std::string binary = argv[1];
  // Taken before the platform starts, so the printed time to connect also covers setting up the
  // platform and the agent's directory.
  auto t0 = steady::now();

  Counters counters;  // outlives the server, whose thread counts into it
  devplatform::PlatformServer server({0, bench::kAgentId, bench::kAgentKey, true});
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "platform: %s\n", st.error().text().c_str());
    return 1;
  }
  // The type is recognised by the opening bytes of the text alone. A message with another key
  // first, or with a space after the colon, counts in total only.
  server.SetOnMessage([&counters](uint64_t, const std::string& text) {
    ++counters.total;
    if (text.starts_with(R"({"type":"heartbeat")")) ++counters.heartbeats;
    if (text.starts_with(R"({"type":"log")")) ++counters.logs;
    if (text.starts_with(R"({"type":"metrics")")) ++counters.metrics;
  });
  bench::AgentSandbox agent(binary, server.url(), "info");
  if (!agent.error().empty()) {
    std::fprintf(stderr, "agent directory: %s\n", agent.error().c_str());
    return 1;
  }
  // The deadline is the sum of the phases' limits plus 30 s: with the default 60 s of idling, 20 +
  // 60 + 15 + 30 = 125 s after t0. Declared after the agent its callback refers to, so it is
  // destroyed before it.
  bench::Watchdog watchdog(t0 + kConnectLimit + std::chrono::seconds(seconds) + kStopGrace + 30s,
                           [&agent] { agent.Abandon(); });

  // With an error code file_size does not throw; on failure it returns the largest value, which is
  // then printed as the size.
  std::error_code ec;
  std::printf("agent binary %s: %llu bytes on disk, %ld bytes loaded (without debug sections)\n", binary.c_str(),
              static_cast<unsigned long long>(std::filesystem::file_size(binary, ec)), bench::loaded_bytes(binary));
  if (!bench::SpawnAndConnect(agent, server, kConnectLimit, kStopGrace)) return 1;
  auto connected = steady::now();
  std::printf("agent pid %d connected after %.2f s; idling %ld s\n", agent.pid(),
              std::chrono::duration<double>(connected - t0).count(), seconds);
  // Lives until main returns, so the port named in the TCP checks stays valid for the whole idle
  // time.
  bench::TcpSink sink;
  if (checks > 0) {
    std::string list;
    for (long i = 0; i < checks; ++i) {
      std::string name = R"("name":"c)" + std::to_string(i) + R"(")";
      // The kinds take turns by index: four checks become c0 tcp, c1 disk, c2 process and c3 tcp
      // again.
      std::string c = i % 3 == 0   ? R"({"type":"tcp",)" + name + R"(,"host":"127.0.0.1","port":)" + std::to_string(sink.port()) + "}"
                      : i % 3 == 1 ? R"({"type":"disk",)" + name + "}"
                                   : R"({"type":"process",)" + name + R"(,"processName":"telvarinox-agent"})";
      list += (list.empty() ? "" : ",") + c;
    }
    server.SendToAgent(R"({"type":"command","commandId":"bench-checks","command":"execute","payload":{"module":"monitoring","command":{"name":"configure_checks","params":[)" +
                       list + "]}}}");
    std::printf("configured %ld monitoring checks\n", checks);
  }
  // Leaves the work of connecting, and of taking in the checks, out of the idle CPU figure. The
  // counters are copied right after the first reading, so the later differences start at about the
  // same moment.
  std::this_thread::sleep_for(1s);
  auto early = bench::read_proc(agent.pid());
  uint64_t hb_early = counters.heartbeats;
  uint64_t metrics_early = counters.metrics;

  bool died = false;
  // Counted from the connection, not from here: the second just slept is part of it, so 60 s
  // leaves about 59 for the loop, and 1 s leaves none.
  auto until = connected + std::chrono::seconds(seconds);
  while (steady::now() < until) {
    // The server also queues every message; taking them keeps its queue short.
    while (server.NextMessage(0ms)) {
    }
    if (!agent.alive()) {
      died = true;
      break;
    }
    // The last sleep is cut to the time left; a negative remainder returns at once.
    std::this_thread::sleep_for(std::min<steady::duration>(500ms, until - steady::now()));
  }
  if (died) {
    std::fprintf(stderr, "the agent ended during the idle time\n%s", agent.diagnostics().c_str());
    return 1;
  }
  // These readings need the agent's /proc entries, so they come before it is stopped. The CPU
  // figure is taken first, ahead of the longer walk through the mappings.
  auto end = bench::read_proc(agent.pid());
  std::string rollup = bench::slurp("/proc/" + std::to_string(agent.pid()) + "/smaps_rollup");
  auto mappings = bench::smaps_by_mapping(agent.pid(), agent.binary());
  double idle_s = std::chrono::duration<double>(steady::now() - connected).count();

  print_figures("1 s after connecting:", early);
  print_figures("at the end:", end);
  std::printf("idle time %.1f s: heartbeats %llu (%llu after the first second), log messages %llu, all messages %llu, "
              "still connected: %s\n",
              idle_s, static_cast<unsigned long long>(counters.heartbeats.load()),
              static_cast<unsigned long long>(counters.heartbeats.load() - hb_early),
              static_cast<unsigned long long>(counters.logs.load()), static_cast<unsigned long long>(counters.total.load()),
              server.Agents().empty() ? "no" : "yes");
  std::printf("monitoring: %llu metrics messages (%llu after the first second)\n",
              static_cast<unsigned long long>(counters.metrics.load()),
              static_cast<unsigned long long>(counters.metrics.load() - metrics_early));
  // Divides by the time since the first reading, roughly the idle time less the second slept:
  // 0.059 s of CPU over 60 s of idling gives 0.059 / 59, or 0.1%. The lower bound keeps the
  // divisor above zero.
  std::printf("CPU while idle (from 1 s after connecting): %.3f s = %.3f%% of one core\n", end.cpu_s - early.cpu_s,
              100.0 * (end.cpu_s - early.cpu_s) / std::max(1e-9, idle_s - 1.0));
  std::printf("--- /proc/%d/smaps_rollup ---\n%s", agent.pid(), rollup.c_str());
  std::printf("--- by mapping ---\n");
  bench::print_mappings(mappings);
  // The agent goes first, while the platform still runs, so its shutdown is not mixed with a lost
  // connection. Without an exit code a question mark is printed, and the program still returns 0.
  auto exit = agent.Stop(kStopGrace);
  std::printf("agent stopped with SIGTERM: exit %s\n", exit ? std::to_string(*exit).c_str() : "?");
  server.Stop();
  return 0;
}

// Inventory and statistics of running containers through the real agent binary, against a real
// isolated engine and the development platform.
//
// Scheduled: the module's own loop at its shortest inventory period (10 s). Its next report is
// due one period after the previous one ended, so the wall time of a report is the gap between
// two "docker_stats" arrivals less the period; the agent's CPU is taken at each arrival, and a
// report's share is everything the agent spent from one arrival to the next (the change test
// every 10 s and the heartbeat included).
// On demand: "docker_inventory_now", which runs the same report inside the command: wall time
// from the command to its result, CPU from just before to just after.
//
//   docker_reports <agent-binary> [docker|podman] [containers=20] [reports=5]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "docker_rig.h"

using namespace tlx;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr int kPeriodSeconds = 10;  // the shortest inventory period the module accepts
// The module's first report comes 20 s after its start, with the object report right after.
constexpr auto kFirstReportLimit = 120s;
// Docker answers a stats read after about a second; 200 containers at four at a time fit.
constexpr auto kReportLimit = 90s;

struct Arrival {
  steady::time_point at;
  double cpu_s = 0;
  size_t containers = 0, running = 0, errors = 0;
};

// Taken on the platform's thread as the messages come.
struct Reports {
  std::mutex mu;
  std::vector<Arrival> inventories, stats;
  std::string last_stats_error;
};

size_t count_stats(const std::vector<Arrival>& v, std::mutex& mu) {
  std::lock_guard lk(mu);
  return v.size();
}

struct Figures {
  std::vector<double> wall_s, cpu_ms, stats_phase_s;
  void add(double wall, double cpu, double stats_phase) {
    wall_s.push_back(wall);
    cpu_ms.push_back(cpu);
    stats_phase_s.push_back(stats_phase);
  }
};

std::string row(std::vector<double> v, const char* fmt) {
  if (v.empty()) return "-";
  double sum = 0;
  for (double x : v) sum += x;
  std::sort(v.begin(), v.end());
  char buf[160];
  std::string f = std::string("mean ") + fmt + "  min " + fmt + "  max " + fmt;
  std::snprintf(buf, sizeof buf, f.c_str(), sum / static_cast<double>(v.size()), v.front(), v.back());
  return buf;
}

// Waits until there are at least n stats reports; false on the limit or when the agent ended.
bool wait_stats(Reports& r, size_t n, steady::duration limit, bench::AgentSandbox& agent) {
  auto until = steady::now() + limit;
  while (count_stats(r.stats, r.mu) < n) {
    if (steady::now() >= until || !agent.alive()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::DockerArgs args;
  args.n1 = 20, args.n2 = 5;
  if (!bench::ParseDockerArgs(argc, argv, 1, 200, 1, 100, args)) {
    std::fprintf(stderr, "usage: docker_reports <agent-binary> [docker|podman] [containers=20, 1..200] [reports=5, 1..100]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
  const std::string binary = args.binary, kind = args.kind;
  const long containers = args.n1, reports = args.n2;

  Reports r;  // outlives the platform's thread, which fills it
  bench::DockerRig rig;
  bench::Watchdog watchdog(steady::now() + 5min + kFirstReportLimit + 3 * reports * (kReportLimit + 10s),
                           [&rig] { rig.Abandon(); });
  if (!rig.StartEngine(kind)) return 1;
  auto t0 = steady::now();
  for (long i = 0; i < containers; ++i) {
    if (rig.engine().Run("bench-idle-" + std::to_string(i), "while true; do sleep 5; done").empty()) {
      std::fprintf(stderr, "container %ld did not start\n", i);
      return 1;
    }
  }
  std::printf("%ld containers running after %.1f s\n", containers,
              std::chrono::duration<double>(steady::now() - t0).count());

  if (!rig.StartAgent(binary, kPeriodSeconds)) return 1;
  auto& agent = rig.agent();
  pid_t pid = agent.pid();
  rig.server().SetOnMessage([&r, pid](uint64_t, const std::string& text) {
    bool inv = text.find(R"("type":"docker_inventory")") != std::string::npos;
    bool st = text.find(R"("type":"docker_stats")") != std::string::npos;
    if (!inv && !st) return;
    Arrival a{steady::now(), bench::read_proc(pid).cpu_s};
    auto j = core::parse_json(text);
    std::string error;
    if (j && j->is_object()) {
      const auto& list = (*j)["data"]["containers"];
      a.containers = list.size();
      for (const auto& c : list) {
        if (inv && c.value("state", "") == "running") ++a.running;
        if (st && !c.value("error", "").empty()) {
          ++a.errors;
          error = c.value("error", "");
        }
      }
    }
    std::lock_guard lk(r.mu);
    (inv ? r.inventories : r.stats).push_back(a);
    if (!error.empty()) r.last_stats_error = error;
  });
  std::printf("load average: %s", bench::slurp("/proc/loadavg").c_str());

  // The first report carries the engine's discovery and is followed by the object report: only
  // the gaps after it count.
  std::printf("scheduled: waiting for the first report (20 s after start), then %ld more every %d s\n", reports,
              kPeriodSeconds);
  if (!wait_stats(r, 1, kFirstReportLimit, agent) || !wait_stats(r, 2, kReportLimit + 10s, agent)) {
    std::fprintf(stderr, "no scheduled reports\n%s", agent.diagnostics().c_str());
    return 1;
  }
  if (!wait_stats(r, static_cast<size_t>(reports) + 2, reports * (kReportLimit + 10s), agent)) {
    std::fprintf(stderr, "the scheduled reports stopped\n%s", agent.diagnostics().c_str());
    return 1;
  }
  Figures sched;
  {
    std::lock_guard lk(r.mu);
    for (size_t k = 2; k < r.stats.size(); ++k) {
      double gap = std::chrono::duration<double>(r.stats[k].at - r.stats[k - 1].at).count();
      // The inventory that belongs to this stats report: the last one before it.
      auto inv = std::find_if(r.inventories.rbegin(), r.inventories.rend(),
                              [&](const Arrival& a) { return a.at <= r.stats[k].at; });
      double stats_phase = inv != r.inventories.rend()
                               ? std::chrono::duration<double>(r.stats[k].at - inv->at).count()
                               : NAN;
      sched.add(gap - kPeriodSeconds, (r.stats[k].cpu_s - r.stats[k - 1].cpu_s) * 1e3, stats_phase);
    }
  }

  // Off the schedule for the on-demand phase: the new period counts from the next report.
  size_t before = count_stats(r.stats, r.mu);
  if (!rig.Configure(core::ojson{{"intervalSeconds", 3600}}) || !wait_stats(r, before + 1, kReportLimit + 10s, agent)) {
    std::fprintf(stderr, "could not leave the schedule\n%s", agent.diagnostics().c_str());
    return 1;
  }
  std::printf("on demand: %ld reports through \"docker_inventory_now\"\n", reports);
  Figures demand;
  size_t bad_results = 0;
  for (long i = 0; i < reports; ++i) {
    size_t n = count_stats(r.stats, r.mu);
    auto c0 = bench::read_proc(pid);
    auto s0 = steady::now();
    auto res = rig.Exec("docker_inventory_now", nullptr, kReportLimit);
    auto s1 = steady::now();
    auto c1 = bench::read_proc(pid);
    if (!res || !res->value("success", false) ||
        (*res)["result"]["containers"].size() != static_cast<size_t>(containers) || !wait_stats(r, n + 1, 5s, agent)) {
      ++bad_results;
      std::fprintf(stderr, "on-demand report %ld: %s\n", i, res ? core::dump(*res).substr(0, 300).c_str() : "no result");
      continue;
    }
    double stats_phase = NAN;
    {
      std::lock_guard lk(r.mu);
      if (!r.inventories.empty()) stats_phase = std::chrono::duration<double>(r.stats.back().at - r.inventories.back().at).count();
    }
    demand.add(std::chrono::duration<double>(s1 - s0).count(), (c1.cpu_s - c0.cpu_s) * 1e3, stats_phase);
  }
  auto end = bench::read_proc(pid);

  size_t inv_containers = 0, inv_running = 0, stats_containers = 0, stats_errors = 0, reports_seen = 0;
  std::string stats_error;
  {
    std::lock_guard lk(r.mu);
    for (const auto& a : r.inventories) {
      inv_containers = std::max(inv_containers, a.containers);
      inv_running = std::max(inv_running, a.running);
    }
    for (const auto& a : r.stats) {
      stats_containers = std::max(stats_containers, a.containers);
      stats_errors += a.errors;
    }
    reports_seen = r.stats.size();
    stats_error = r.last_stats_error;
  }
  std::printf("\n[%s] %ld running busybox containers; %zu reports seen: up to %zu containers (%zu running) in an "
              "inventory, %zu in the statistics, %zu failed statistics reads%s%s\n",
              kind.c_str(), containers, reports_seen, inv_containers, inv_running, stats_containers, stats_errors,
              stats_error.empty() ? "" : ", last: ", stats_error.c_str());
  std::printf("  scheduled (%zu reports, period %d s)\n", sched.wall_s.size(), kPeriodSeconds);
  std::printf("    wall per report      %s\n", row(sched.wall_s, "%.2f s").c_str());
  std::printf("      of it statistics   %s (inventory message to statistics message)\n",
              row(sched.stats_phase_s, "%.2f s").c_str());
  std::printf("    agent CPU per cycle  %s (one report and the idle loop until the next)\n",
              row(sched.cpu_ms, "%.1f ms").c_str());
  std::printf("  on demand (%zu reports%s)\n", demand.wall_s.size(),
              bad_results ? (", " + std::to_string(bad_results) + " FAILED").c_str() : "");
  std::printf("    wall per report      %s (command to result)\n", row(demand.wall_s, "%.2f s").c_str());
  std::printf("      of it statistics   %s\n", row(demand.stats_phase_s, "%.2f s").c_str());
  std::printf("    agent CPU per report %s\n", row(demand.cpu_ms, "%.1f ms").c_str());
  std::printf("  agent                threads %ld, RSS %ld KiB (high-water %ld KiB) at the end\n", end.threads,
              end.rss_kib, end.hwm_kib);
  std::printf("  load average         %s", bench::slurp("/proc/loadavg").c_str());
  return bad_results == 0 && stats_errors == 0 ? 0 : 1;
}

// End-to-end command round trip: the real agent binary against the loopback development
// platform, "ping" commands with a bounded number in flight, each timed from the platform's
// send to the platform's receipt of its result. The agent's own Info logging and its
// forwarding to the platform stay on: they are part of what a command costs.
//
// The same phases run first against ws_echo (beside this tool), a minimal synchronous
// client that answers each command frame with one result frame: the wire's limit. The agent's
// figures are printed as ratios to it.
//
// With --growth, one long phase at the window is split after its first 10,000 commands, and
// the agent's RSS, threads and descriptors at that point are compared with those at the end.
//
//   ping_roundtrip [--growth] <agent-binary> [commands=20000] [window=64]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_sandbox.h"
#include "core/json.h"
#include "devplatform/platform_server.h"

using namespace tlx;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = 20s;
constexpr auto kStopGrace = 15s;
// A phase may take this long per command (at least 60 s): far more than any healthy run.
constexpr auto kPhaseLimitPerCommand = 1ms;
constexpr size_t kGrowthBaseline = 10000;
// A little over the idle time after which surplus command workers end.
constexpr auto kWorkersRetire = std::chrono::milliseconds(1500);

std::string command_text(uint64_t n) {
  return R"({"type":"command","commandId":")" + std::to_string(n) + R"(","command":"ping"})";
}

// The type of a message as the agent writes it ({"type":"…", first); empty when it does not
// start that way, and then the caller parses it.
std::string_view sniff_type(std::string_view text) {
  constexpr std::string_view head = R"({"type":")";
  if (!text.starts_with(head)) return {};
  auto end = text.find('"', head.size());
  if (end == std::string_view::npos) return {};
  return text.substr(head.size(), end - head.size());
}

struct Counters {
  std::atomic<uint64_t> total{0}, results{0}, logs{0}, heartbeats{0}, events{0}, other{0};
};

struct PhaseReport {
  std::string name;
  size_t count = 0, window = 0;
  size_t sent = 0, completed = 0, failed = 0, unexpected = 0;
  bool link_lost = false, timed_out = false, agent_died = false;
  double elapsed_s = 0;
  std::vector<double> rtt_us;
  bench::ProcFigures before, after;
  long max_threads = 0;
  uint64_t logs = 0, heartbeats = 0;
};

class Runner {
 public:
  explicit Runner(devplatform::PlatformServer& server) : server_(server) {
    server_.SetOnMessage([this](uint64_t, const std::string& text) { on_message(text); });
  }
  // The server's thread must be gone before the callback's state is.
  ~Runner() { server_.Stop(); }

  const Counters& counters() const { return counters_; }

  template <class Subject>
  PhaseReport run(const std::string& name, size_t count, size_t window, steady::time_point deadline,
                  Subject& agent) {
    PhaseReport r;
    r.name = name;
    r.count = count;
    r.window = window;
    {
      std::lock_guard lk(mu_);
      base_ = next_id_;
      next_id_ += count;
      count_ = count;
      next_ = 0;
      completed_ = failed_ = unexpected_ = 0;
      stop_ = false;
      link_lost_ = false;
      sent_at_.assign(count, steady::time_point{});
      got_.assign(count, false);
      rtt_us_.clear();
      rtt_us_.reserve(count);
      active_ = true;
    }
    uint64_t logs0 = counters_.logs, hb0 = counters_.heartbeats;
    r.before = bench::read_proc(agent.pid());
    r.max_threads = r.before.threads;
    auto start = steady::now();
    for (size_t k = 0; k < std::min(window, count); ++k) {
      uint64_t id = 0;
      {
        std::lock_guard lk(mu_);
        if (next_ >= count_ || stop_) break;
        size_t i = next_++;
        sent_at_[i] = steady::now();
        id = base_ + i;
      }
      if (server_.SendToAgent(command_text(id)) == 0) {
        std::lock_guard lk(mu_);
        link_lost_ = true;
        break;
      }
    }
    steady::time_point last_result = start;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        bool finished = cv_.wait_for(lk, 100ms, [&] { return completed_ == count_ || link_lost_; });
        lk.unlock();
        // The server also queues every message; taking them keeps its queue short.
        while (server_.NextMessage(0ms)) {
        }
        auto pf = bench::read_proc(agent.pid());
        r.max_threads = std::max(r.max_threads, pf.threads);
        bool alive = agent.alive();
        lk.lock();
        if (finished) break;
        if (!alive) {
          r.agent_died = true;
          break;
        }
        if (steady::now() >= deadline) {
          r.timed_out = true;
          break;
        }
      }
      stop_ = true;
      active_ = false;
      last_result = last_result_;
      r.sent = next_;
      r.completed = completed_;
      r.failed = failed_;
      r.unexpected = unexpected_;
      r.link_lost = link_lost_;
      r.rtt_us = std::move(rtt_us_);
      rtt_us_.clear();
    }
    r.elapsed_s = std::chrono::duration<double>((r.completed > 0 ? last_result : steady::now()) - start).count();
    r.after = bench::read_proc(agent.pid());
    r.logs = counters_.logs - logs0;
    r.heartbeats = counters_.heartbeats - hb0;
    return r;
  }

  // Until no message has come for quiet, at most for limit: the log forwarding of a phase
  // settles before the next one starts.
  void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    auto until = steady::now() + limit;
    uint64_t seen = counters_.total;
    auto last_change = steady::now();
    while (steady::now() < until) {
      std::this_thread::sleep_for(20ms);
      while (server_.NextMessage(0ms)) {
      }
      uint64_t now_total = counters_.total;
      if (now_total != seen) {
        seen = now_total;
        last_change = steady::now();
      } else if (steady::now() - last_change >= quiet) {
        return;
      }
    }
  }

 private:
  // The server's I/O thread.
  void on_message(const std::string& text) {
    auto arrived = steady::now();
    ++counters_.total;
    std::string_view type = sniff_type(text);
    std::optional<core::json> parsed;
    if (type.empty() || type == "result") {
      auto j = core::parse_json(text);
      if (!j || !j->is_object()) {
        ++counters_.other;
        return;
      }
      parsed = std::move(*j);
      auto t = parsed->find("type");
      type = (t != parsed->end() && t->is_string()) ? std::string_view(t->get_ref<const std::string&>()) : "";
    }
    if (type == "log") {
      ++counters_.logs;
      return;
    }
    if (type == "heartbeat") {
      ++counters_.heartbeats;
      return;
    }
    if (type == "agent_event") {
      ++counters_.events;
      return;
    }
    if (type != "result") {
      ++counters_.other;
      return;
    }
    ++counters_.results;
    const auto& j = *parsed;
    uint64_t n = 0;
    bool id_ok = false;
    if (auto it = j.find("commandId"); it != j.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      id_ok = ec == std::errc() && p == s.data() + s.size();
    }
    bool success = false;
    if (auto d = j.find("data"); d != j.end() && d->is_object()) success = d->value("success", false);

    uint64_t to_send = 0;
    bool send = false;
    {
      std::lock_guard lk(mu_);
      if (!active_ || !id_ok || n < base_ || n >= base_ + count_ || got_[n - base_]) {
        ++unexpected_;
        return;
      }
      size_t i = n - base_;
      got_[i] = true;
      rtt_us_.push_back(std::chrono::duration<double, std::micro>(arrived - sent_at_[i]).count());
      ++completed_;
      last_result_ = arrived;
      if (!success) ++failed_;
      if (!stop_ && next_ < count_) {
        size_t k = next_++;
        sent_at_[k] = steady::now();
        to_send = base_ + k;
        send = true;
      }
      if (completed_ == count_) cv_.notify_all();
    }
    // Runs inline here: SendToAgent on the server's own thread does not hop.
    if (send && server_.SendToAgent(command_text(to_send)) == 0) {
      std::lock_guard lk(mu_);
      link_lost_ = true;
      cv_.notify_all();
    }
  }

  devplatform::PlatformServer& server_;
  Counters counters_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool active_ = false, stop_ = false, link_lost_ = false;
  uint64_t next_id_ = 1, base_ = 0;
  size_t count_ = 0, next_ = 0, completed_ = 0, failed_ = 0, unexpected_ = 0;
  std::vector<steady::time_point> sent_at_;
  std::vector<bool> got_;
  std::vector<double> rtt_us_;
  steady::time_point last_result_{};
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

struct Summary {
  double rate = NAN, p50 = NAN, p99 = NAN, cpu_us = NAN;
};

Summary summarise(PhaseReport& r) {
  std::sort(r.rtt_us.begin(), r.rtt_us.end());
  Summary s;
  if (r.elapsed_s > 0) s.rate = static_cast<double>(r.completed) / r.elapsed_s;
  s.p50 = percentile(r.rtt_us, 0.50);
  s.p99 = percentile(r.rtt_us, 0.99);
  if (r.after.cpu_s >= 0 && r.completed > 0) s.cpu_us = (r.after.cpu_s - r.before.cpu_s) * 1e6 / static_cast<double>(r.completed);
  return s;
}

void print_report(PhaseReport& r) {
  std::sort(r.rtt_us.begin(), r.rtt_us.end());
  double mean = 0;
  for (double v : r.rtt_us) mean += v;
  if (!r.rtt_us.empty()) mean /= static_cast<double>(r.rtt_us.size());
  double cpu = r.after.cpu_s - r.before.cpu_s;
  std::printf("\n[%s] %zu ping commands, window %zu\n", r.name.c_str(), r.count, r.window);
  std::printf("  completed        %zu of %zu (sent %zu, failed results %zu, unexpected results %zu)%s%s%s\n",
              r.completed, r.count, r.sent, r.failed, r.unexpected, r.timed_out ? "  TIME LIMIT HIT" : "",
              r.link_lost ? "  LINK LOST" : "", r.agent_died ? "  AGENT DIED" : "");
  std::printf("  elapsed          %.3f s\n", r.elapsed_s);
  std::printf("  throughput       %.0f commands/s\n", r.elapsed_s > 0 ? static_cast<double>(r.completed) / r.elapsed_s : 0.0);
  std::printf("  round trip (us)  mean %.0f  p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n", mean, percentile(r.rtt_us, 0.50),
              percentile(r.rtt_us, 0.90), percentile(r.rtt_us, 0.99), r.rtt_us.empty() ? NAN : r.rtt_us.back());
  if (r.after.cpu_s < 0) {
    std::printf("  agent            gone before the phase ended: no /proc figures\n");
  } else {
    std::printf("  agent CPU        %.2f s (user %.2f, sys %.2f) = %.1f us per command\n", cpu,
                r.after.user_s - r.before.user_s, r.after.sys_s - r.before.sys_s,
                r.completed > 0 ? cpu * 1e6 / static_cast<double>(r.completed) : 0.0);
    std::printf("  agent threads    %ld before, %ld max seen (sampled every 100 ms), %ld after; descriptors %ld before, %ld after\n",
                r.before.threads, r.max_threads, r.after.threads, r.before.fds, r.after.fds);
    std::printf("  agent RSS        %ld KiB before, %ld KiB after (high-water %ld KiB)\n", r.before.rss_kib,
                r.after.rss_kib, r.after.hwm_kib);
  }
  std::printf("  log messages     %llu forwarded during the phase, heartbeats %llu\n",
              static_cast<unsigned long long>(r.logs), static_cast<unsigned long long>(r.heartbeats));
}

bool parse_size(const char* s, size_t lo, size_t hi, size_t& out) {
  std::string_view v(s);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() && out >= lo && out <= hi;
}

struct Figures {
  Summary windowed, one;
  bool ok = false;
};

// Warm-up, the windowed phase and the window-1 phase against one subject.
template <class Subject>
Figures run_phases(Runner& runner, Subject& subject, const char* label, size_t count, size_t window,
                   steady::time_point deadline) {
  Figures f;
  auto limit = std::max<steady::duration>(60s, kPhaseLimitPerCommand * count);
  auto check = [](const PhaseReport& r) { return r.completed == r.count && r.failed == 0; };
  runner.settle(500ms, 5s);
  PhaseReport warm = runner.run(std::string(label) + " warm-up", std::min<size_t>(1000, count), window,
                                std::min(deadline, steady::now() + 10s), subject);
  std::printf("%s warm-up: %zu of %zu in %.3f s\n", label, warm.completed, warm.count, warm.elapsed_s);
  if (!check(warm)) return f;
  runner.settle(300ms, 5s);
  PhaseReport load = runner.run(std::string(label) + " windowed", count, window, std::min(deadline, steady::now() + limit), subject);
  print_report(load);
  f.windowed = summarise(load);
  if (!check(load) || !subject.alive()) return f;
  runner.settle(300ms, 5s);
  PhaseReport one = runner.run(std::string(label) + " window 1", count, 1, std::min(deadline, steady::now() + limit), subject);
  print_report(one);
  f.one = summarise(one);
  f.ok = check(one);
  return f;
}

bool wait_no_agents(devplatform::PlatformServer& server, steady::duration limit) {
  for (auto until = steady::now() + limit; steady::now() < until; std::this_thread::sleep_for(10ms))
    if (server.Agents().empty()) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool growth = argc > 1 && std::string_view(argv[1]) == "--growth";
  if (growth) {
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: ping_roundtrip [--growth] <agent-binary> [commands=20000] [window=64]\n");
    return 2;
  }
  std::string binary = argv[1];
  size_t count = growth ? 1000000 : 20000, window = 64;
  if ((argc > 2 && !parse_size(argv[2], growth ? kGrowthBaseline + 1 : 1, 10000000, count)) ||
      (argc > 3 && !parse_size(argv[3], 1, 10000, window))) {
    std::fprintf(stderr, "commands: 1..10000000 (with --growth more than %zu), window: 1..10000\n", kGrowthBaseline);
    return 2;
  }
  auto t0 = steady::now();
  auto overall_deadline = t0 + 120s + 3 * kPhaseLimitPerCommand * count;

  devplatform::PlatformServer server({0, bench::kAgentId, bench::kAgentKey, true});
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "platform: %s\n", st.error().text().c_str());
    return 1;
  }
  bench::AgentSandbox agent(binary, server.url(), "info");
  if (!agent.error().empty()) {
    std::fprintf(stderr, "agent directory: %s\n", agent.error().c_str());
    return 1;
  }
  bench::Watchdog watchdog(overall_deadline + kStopGrace + 15s, [&agent] { agent.Abandon(); });
  Runner runner(server);

  std::printf("platform %s, agent %s (%ld bytes), load average: %s", server.url().c_str(), binary.c_str(),
              static_cast<long>(std::filesystem::file_size(binary)), bench::slurp("/proc/loadavg").c_str());

  int rc = 0;
  Figures echo;
  if (!growth) {
    auto echo_bin = (std::filesystem::path(argv[0]).parent_path() / "ws_echo").string();
    bench::Peer peer({echo_bin, std::to_string(server.port()), bench::kAgentId, bench::kAgentKey});
    if (!peer.Spawn() || !server.WaitForAgents(1, kConnectLimit)) {
      std::fprintf(stderr, "%s did not connect\n", echo_bin.c_str());
      return 1;
    }
    std::printf("\n== raw echo (%s, pid %d) ==\n", echo_bin.c_str(), peer.pid());
    echo = run_phases(runner, peer, "echo", count, window, overall_deadline);
    peer.Stop();
    if (!echo.ok || !wait_no_agents(server, 10s)) {
      std::fprintf(stderr, "the raw echo run failed\n");
      return 1;
    }
    std::printf("\n== agent ==\n");
  }

  if (!bench::SpawnAndConnect(agent, server, kConnectLimit, kStopGrace)) return 1;
  std::printf("agent pid %d connected after %.2f s\n", agent.pid(), std::chrono::duration<double>(steady::now() - t0).count());
  if (growth) {
    runner.settle(500ms, 5s);
    PhaseReport first = runner.run("growth: first", kGrowthBaseline, window, overall_deadline, agent);
    print_report(first);
    // Both readings are taken at rest: surplus command workers retire after a second idle, and
    // counting them at one end only would show a burst as growth.
    runner.settle(300ms, 5s);
    std::this_thread::sleep_for(kWorkersRetire);
    auto base = bench::read_proc(agent.pid());
    PhaseReport rest = runner.run("growth: rest", count - kGrowthBaseline, window, overall_deadline, agent);
    print_report(rest);
    if (first.completed != first.count || rest.completed != rest.count || first.failed + rest.failed != 0) rc = 1;
    runner.settle(300ms, 5s);
    std::this_thread::sleep_for(kWorkersRetire);
    auto end = bench::read_proc(agent.pid());
    std::printf("\ngrowth over %zu commands at window %zu, after the first %zu -> at the end (settled):\n", count, window,
                kGrowthBaseline);
    std::printf("  RSS          %ld -> %ld KiB (%+ld)\n", base.rss_kib, end.rss_kib, end.rss_kib - base.rss_kib);
    std::printf("  threads      %ld -> %ld (%+ld)\n", base.threads, end.threads, end.threads - base.threads);
    std::printf("  descriptors  %ld -> %ld (%+ld)\n", base.fds, end.fds, end.fds - base.fds);
  } else {
    Figures mine = run_phases(runner, agent, "agent", count, window, overall_deadline);
    if (!mine.ok) rc = 1;
    std::printf("\nagent / raw echo, same run (window %zu; window 1):\n", window);
    std::printf("  rate at window %zu     %.0f / %.0f commands/s = %.1f %%  (goal >= 50 %%)\n", window, mine.windowed.rate,
                echo.windowed.rate, 100 * mine.windowed.rate / echo.windowed.rate);
    std::printf("  p50 at window 1        %.0f / %.0f us = %.2fx\n", mine.one.p50, echo.one.p50, mine.one.p50 / echo.one.p50);
    std::printf("  p99 at window 1        %.0f / %.0f us = %.2fx  (goal: agent under 1000 us)\n", mine.one.p99, echo.one.p99,
                mine.one.p99 / echo.one.p99);
    std::printf("  CPU per command, w%-4zu %.1f / %.1f us = %.2fx  (goal <= 3x)\n", window, mine.windowed.cpu_us,
                echo.windowed.cpu_us, mine.windowed.cpu_us / echo.windowed.cpu_us);
    std::printf("  CPU per command, w1    %.1f / %.1f us = %.2fx\n", mine.one.cpu_us, echo.one.cpu_us,
                mine.one.cpu_us / echo.one.cpu_us);
  }

  const auto& c = runner.counters();
  std::printf("\nmessages received: %llu (results %llu, logs %llu, heartbeats %llu, events %llu, other %llu)\n",
              static_cast<unsigned long long>(c.total.load()), static_cast<unsigned long long>(c.results.load()),
              static_cast<unsigned long long>(c.logs.load()), static_cast<unsigned long long>(c.heartbeats.load()),
              static_cast<unsigned long long>(c.events.load()), static_cast<unsigned long long>(c.other.load()));
  bool was_alive = agent.alive();
  if (was_alive) {
    auto f = bench::read_proc(agent.pid());
    std::printf("agent at the end: RSS %ld KiB, high-water %ld KiB, %ld threads, %ld descriptors, CPU %.2f s\n", f.rss_kib,
                f.hwm_kib, f.threads, f.fds, f.cpu_s);
  }
  auto exit = agent.Stop(kStopGrace);
  std::printf("agent %s: exit %s; total %.1f s\n", was_alive ? "stopped with SIGTERM" : "had already ended",
              exit ? std::to_string(*exit).c_str() : "?", std::chrono::duration<double>(steady::now() - t0).count());
  if (rc != 0) std::fprintf(stderr, "%s", agent.diagnostics().c_str());
  return rc;
}

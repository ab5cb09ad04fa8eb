// End-to-end command round trip: the real agent binary against the loopback development
// platform, "ping" commands with a bounded number in flight, each timed from the platform's
// send to the platform's receipt of its result. The agent's own Info logging and its
// forwarding to the platform stay on: they are part of what a command costs.
//
//   ping_roundtrip <agent-binary> [commands=20000] [window=64]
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

constexpr auto kOverallLimit = 120s;  // the whole run, start-up to clean-up
constexpr auto kConnectLimit = 20s;
constexpr auto kLoadPhaseLimit = 60s;
constexpr auto kStopGrace = 15s;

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

  PhaseReport run(const std::string& name, size_t count, size_t window, steady::time_point deadline,
                  bench::AgentSandbox& agent) {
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
    std::printf("  agent threads    %ld before, %ld max seen (sampled every 100 ms), %ld after\n", r.before.threads,
                r.max_threads, r.after.threads);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s <agent-binary> [commands=20000] [window=64]\n", argv[0]);
    return 2;
  }
  std::string binary = argv[1];
  size_t count = 20000, window = 64;
  if ((argc > 2 && !parse_size(argv[2], 1, 1000000, count)) || (argc > 3 && !parse_size(argv[3], 1, 10000, window))) {
    std::fprintf(stderr, "commands: 1..1000000, window: 1..10000\n");
    return 2;
  }
  auto t0 = steady::now();
  auto overall_deadline = t0 + kOverallLimit;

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
  if (!bench::SpawnAndConnect(agent, server, kConnectLimit, kStopGrace)) return 1;
  std::printf("agent pid %d connected after %.2f s\n", agent.pid(),
              std::chrono::duration<double>(steady::now() - t0).count());
  // Start-up messages (system info, run-marker events) are out of the way before timing.
  runner.settle(500ms, 5s);

  int rc = 0;
  auto check = [&rc](const PhaseReport& r) {
    if (r.completed != r.count || r.failed != 0) rc = 1;
  };
  {
    PhaseReport warm = runner.run("warm-up", std::min<size_t>(1000, count), window,
                                  std::min(overall_deadline, steady::now() + 10s), agent);
    std::printf("warm-up: %zu of %zu in %.3f s\n", warm.completed, warm.count, warm.elapsed_s);
    check(warm);
    runner.settle(300ms, 5s);
  }
  if (rc == 0) {
    PhaseReport load = runner.run("windowed", count, window, std::min(overall_deadline, steady::now() + kLoadPhaseLimit), agent);
    print_report(load);
    check(load);
    runner.settle(300ms, 5s);
  }
  if (rc == 0 && agent.alive()) {
    PhaseReport one = runner.run("window 1", count, 1, overall_deadline - 5s, agent);
    print_report(one);
    check(one);
  }

  const auto& c = runner.counters();
  std::printf("\nmessages from the agent: %llu (results %llu, logs %llu, heartbeats %llu, events %llu, other %llu)\n",
              static_cast<unsigned long long>(c.total.load()), static_cast<unsigned long long>(c.results.load()),
              static_cast<unsigned long long>(c.logs.load()), static_cast<unsigned long long>(c.heartbeats.load()),
              static_cast<unsigned long long>(c.events.load()), static_cast<unsigned long long>(c.other.load()));
  std::error_code ec;
  auto log_size = std::filesystem::file_size(agent.file("telvarinox-agent.log"), ec);
  std::printf("agent log file: %llu bytes\n", ec ? 0ULL : static_cast<unsigned long long>(log_size));
  bool was_alive = agent.alive();
  if (was_alive) {
    auto f = bench::read_proc(agent.pid());
    std::printf("agent at the end: RSS %ld KiB, high-water %ld KiB, %ld threads, CPU %.2f s\n", f.rss_kib, f.hwm_kib,
                f.threads, f.cpu_s);
  }
  auto exit = agent.Stop(kStopGrace);
  std::printf("agent %s: exit %s; total %.1f s\n", was_alive ? "stopped with SIGTERM" : "had already ended",
              exit ? std::to_string(*exit).c_str() : "?", std::chrono::duration<double>(steady::now() - t0).count());
  if (rc != 0) std::fprintf(stderr, "%s", agent.diagnostics().c_str());
  return rc;
}

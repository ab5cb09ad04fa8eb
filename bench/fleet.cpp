// A fleet on one machine: many real agents (one binary, hard-linked into one agent directory
// each, with an identifier of its own) against one loopback development platform. Once every
// agent has stood connected long enough for its back-off to start over, the platform is
// restarted on the same port, for each given downtime in turn; each agent's arrival after the
// restart is timed at the platform. Printed per restart: arrivals per second (peak), the spread
// of the arrival delays (p50/p99), both beside what the back-off and jitter of the reconnect
// loop predict for the same fleet, the waits the agents drew (from their logs), the platform's
// CPU over the reconnect and the agents' own; and the memory per agent (PSS) of the idle fleet.
//
//   fleet <agent-binary> [agents=200] [downtimes-ms=0,10000]
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent_sandbox.h"
#include "devplatform/platform_server.h"
#include "support/peer_process.h"

using namespace tlx;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = 180s;
// The reconnect loop starts its back-off over after a connection that stood this long.
constexpr auto kStable = 60s;
constexpr auto kStableMargin = 3s;
constexpr auto kStopGrace = 20s;
// The reconnect loop's back-off: initial, cap, and the jitter's share of the back-off.
constexpr double kInitialBackoff = 1.0, kMaxBackoff = 60.0, kJitterShare = 0.25;
constexpr int kSimulatedFleets = 2000;

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Nearest rank; v sorted.
double pct(const std::vector<double>& v, double q) {
  if (v.empty()) return NAN;
  size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(i, 1, v.size()) - 1];
}

// Arrivals per second in the fullest bin of this width, and the most in any window of 1 s.
struct Peaks {
  double per_s_in_bin = 0;
  size_t in_1s = 0;
};
Peaks peaks(const std::vector<double>& sorted, double bin_s) {
  Peaks p;
  std::map<long, size_t> bins;
  for (double t : sorted) ++bins[static_cast<long>(std::floor(t / bin_s))];
  for (auto& [b, n] : bins) p.per_s_in_bin = std::max(p.per_s_in_bin, static_cast<double>(n) / bin_s);
  for (size_t i = 0, j = 0; i < sorted.size(); ++i) {
    while (sorted[i] - sorted[j] >= 1.0) ++j;
    p.in_1s = std::max(p.in_1s, i - j + 1);
  }
  return p;
}

// The reconnect loop as it is meant to run, for a connection that stood long enough: after the
// drop it waits the back-off (reset to the initial) plus jitter, then tries; each attempt while
// the platform is down fails at once and is followed by a wait of the back-off plus jitter,
// after which the back-off doubles up to its cap. The delay of the first attempt at or after
// the downtime, in seconds.
double predicted_delay(double downtime_s, std::mt19937_64& rng) {
  double b = kInitialBackoff;
  auto jitter = [&](double base) { return std::uniform_real_distribution<double>(0, base * kJitterShare)(rng); };
  double t = b + jitter(b);
  while (t < downtime_s) {
    t += b + jitter(b);
    b = std::min(2 * b, kMaxBackoff);
  }
  return t;
}

struct Figures {
  double p50 = 0, p99 = 0, first = 0, last = 0;
  Peaks pk;
};
Figures figures(std::vector<double> delays, double bin_s) {
  std::sort(delays.begin(), delays.end());
  Figures f;
  if (delays.empty()) return f;
  f.p50 = pct(delays, 0.50), f.p99 = pct(delays, 0.99), f.first = delays.front(), f.last = delays.back();
  f.pk = peaks(delays, bin_s);
  return f;
}

// Mean figures of many simulated fleets of this size.
Figures predicted(size_t agents, double downtime_s, double bin_s) {
  std::mt19937_64 rng{std::random_device{}()};
  Figures sum;
  double in_1s = 0;
  for (int k = 0; k < kSimulatedFleets; ++k) {
    std::vector<double> d(agents);
    for (auto& x : d) x = predicted_delay(downtime_s, rng);
    Figures f = figures(std::move(d), bin_s);
    sum.p50 += f.p50, sum.p99 += f.p99, sum.first += f.first, sum.last += f.last;
    sum.pk.per_s_in_bin += f.pk.per_s_in_bin, in_1s += static_cast<double>(f.pk.in_1s);
  }
  double n = kSimulatedFleets;
  sum.p50 /= n, sum.p99 /= n, sum.first /= n, sum.last /= n, sum.pk.per_s_in_bin /= n;
  sum.pk.in_1s = static_cast<size_t>(std::lround(in_1s / n));
  return sum;
}

// The waits an agent's log names from this byte on: the sum of every wait before its next
// attempt ("websocket disconnected, will reconnect", then "websocket connection failed" per
// failed attempt), and how many waits that was.
std::pair<double, int> drawn_wait(const std::string& log, size_t from) {
  double sum = 0;
  int n = 0;
  std::string text = log.size() > from ? log.substr(from) : "";
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.find("websocket disconnected, will reconnect") == std::string_view::npos &&
        line.find("websocket connection failed") == std::string_view::npos)
      continue;
    auto k = line.find("wartezeit=");
    if (k == std::string_view::npos) continue;
    auto v = line.substr(k + std::strlen("wartezeit="));
    v = v.substr(0, v.find(' '));
    if (double d = bench::go_duration(v); std::isfinite(d)) sum += d, ++n;
  }
  return {sum, n};
}

double process_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Pss, Pss_Anon and Rss of /proc/<pid>/smaps_rollup, KiB; -1 where missing.
struct Pss {
  long pss = -1, anon = -1, rss = -1;
};
Pss read_pss(pid_t pid) {
  Pss p;
  std::istringstream in(bench::slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  while (in >> key) {
    long v = 0;
    if (key == "Pss:" && in >> v) p.pss = v;
    else if (key == "Pss_Anon:" && in >> v) p.anon = v;
    else if (key == "Rss:" && in >> v) p.rss = v;
    in.ignore(1 << 20, '\n');
  }
  return p;
}

std::string agent_id(size_t i) {
  std::string n = std::to_string(i);
  return "agent-fleet-" + std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n;
}

std::string header(const devplatform::Handshake& h, std::string_view name) {
  for (const auto& [k, v] : h.headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return {};
}

class Fleet {
 public:
  Fleet(std::string binary, size_t n) : binary_(std::move(binary)), n_(n) {}
  ~Fleet() { StopAgents(); }

  bool Start() {
    port_ = static_cast<uint16_t>(testsupport::restartable_tcp_port());
    if (!StartPlatform()) return false;
    // One binary for all: copied once next to the agent directories, on their file system.
    root_ = testsupport::peer_dir("fleet");
    shared_binary_ = (root_ / "telvarinox-agent").string();
    std::error_code ec;
    std::filesystem::copy_file(binary_, shared_binary_, ec);
    if (ec) return std::fprintf(stderr, "copy %s: %s\n", binary_.c_str(), ec.message().c_str()), false;
    auto t0 = steady::now();
    for (size_t i = 0; i < n_; ++i) {
      auto a = std::make_unique<bench::AgentSandbox>(shared_binary_, server_->url(), "info", agent_id(i),
                                                     bench::BinaryPlacement::kHardLink);
      if (!a->error().empty()) return std::fprintf(stderr, "agent %zu: %s\n", i, a->error().c_str()), false;
      if (!a->Spawn()) return std::fprintf(stderr, "spawn of agent %zu failed\n", i), false;
      agents_.push_back(std::move(a));
      Pump(5ms);  // a start-up burst of its own for each, not all at once
    }
    if (!WaitConnected(kConnectLimit)) {
      std::fprintf(stderr, "only %zu of %zu agents connected within %llds\n%s", Connected(), n_,
                   static_cast<long long>(kConnectLimit.count()), agents_.front()->diagnostics().c_str());
      return false;
    }
    std::printf("%zu agents started and connected in %.1f s (platform on 127.0.0.1:%u)\n", n_, seconds(steady::now() - t0),
                port_);
    return true;
  }

  // Until every connection has stood long enough for the back-off to start over.
  void SettleStable() {
    auto last = steady::time_point{};
    for (const auto& h : server_->Handshakes())
      if (h.status == 101) last = std::max(last, h.at);
    auto until = last + kStable + kStableMargin;
    std::printf("waiting %.0f s until every connection has stood %llds\n", std::max(0.0, seconds(until - steady::now())),
                static_cast<long long>(kStable.count()));
    while (steady::now() < until) Pump(std::min<steady::duration>(until - steady::now(), 200ms));
  }

  void PrintMemory(const char* when) {
    std::vector<double> pss, anon, rss;
    for (auto& a : agents_) {
      auto p = read_pss(a->pid());
      if (p.pss < 0) continue;
      pss.push_back(static_cast<double>(p.pss)), anon.push_back(static_cast<double>(p.anon)),
          rss.push_back(static_cast<double>(p.rss));
    }
    auto mean = [](const std::vector<double>& v) {
      double s = 0;
      for (double x : v) s += x;
      return v.empty() ? NAN : s / static_cast<double>(v.size());
    };
    std::sort(pss.begin(), pss.end());
    std::printf("memory per agent %s (%zu agents, smaps_rollup): PSS mean %.2f MiB, max %.2f MiB (p50 %.2f); "
                "anonymous PSS mean %.2f MiB; RSS mean %.2f MiB; PSS of the fleet %.0f MiB\n",
                when, pss.size(), mean(pss) / 1024, pss.empty() ? NAN : pss.back() / 1024, pct(pss, 0.5) / 1024,
                mean(anon) / 1024, mean(rss) / 1024, mean(pss) * static_cast<double>(pss.size()) / 1024);
  }

  // One restart with the platform away for downtime; false when the fleet did not come back.
  bool Restart(std::chrono::milliseconds downtime) {
    std::vector<size_t> log_from;
    for (auto& a : agents_) log_from.push_back(bench::slurp(a->file("telvarinox-agent.log")).size());
    double agents_cpu0 = AgentsCpu(), cpu0 = process_cpu_s();
    auto t0 = steady::now();
    server_->Stop();  // every socket closed at once, as when the platform's process ends
    server_.reset();
    while (steady::now() < t0 + downtime) std::this_thread::sleep_for(std::min<steady::duration>(t0 + downtime - steady::now(), 50ms));
    auto up = steady::now();
    if (!StartPlatform()) return false;
    double up_s = seconds(steady::now() - t0);
    auto limit = downtime + kConnectLimit;
    bool back = WaitConnected(limit);
    auto all_back = steady::now();
    double cpu1 = process_cpu_s(), agents_cpu1 = AgentsCpu();
    Pump(2s);  // a second arrival of any agent would show here

    std::map<std::string, std::vector<double>> by_agent;
    size_t refused = 0;
    for (const auto& h : server_->Handshakes()) {
      if (h.status != 101) {
        ++refused;
        continue;
      }
      by_agent[header(h, "X-Agent-Id")].push_back(seconds(h.at - t0));
    }
    std::vector<double> delays, drawn, overhead;
    size_t twice = 0;
    for (size_t i = 0; i < agents_.size(); ++i) {
      auto it = by_agent.find(agent_id(i));
      if (it == by_agent.end()) continue;
      twice += it->second.size() > 1;
      double d = *std::min_element(it->second.begin(), it->second.end());
      delays.push_back(d);
      auto [w, n] = drawn_wait(bench::slurp(agents_[i]->file("telvarinox-agent.log")), log_from[i]);
      if (n > 0) drawn.push_back(w), overhead.push_back(d - w);
    }
    double window = seconds(all_back - t0);
    double bin = downtime.count() == 0 ? 0.05 : 0.25;
    Figures m = figures(delays, bin), p = predicted(n_, seconds(downtime), bin), dw = figures(drawn, bin);
    std::sort(overhead.begin(), overhead.end());

    std::printf("\nrestart with the platform away %.1f s (listening again %.3f s after the stop)\n",
                seconds(downtime), up_s);
    std::printf("  back: %zu of %zu agents within %.1f s; agents that came twice %zu; refused handshakes %zu\n",
                delays.size(), n_, window, twice, refused);
    std::printf("  %-28s %8s %8s %8s %8s %14s %10s\n", "arrival delay after the stop", "first", "p50", "p99", "last",
                "peak/s (bin)", "max in 1 s");
    auto row = [&](const char* name, const Figures& f) {
      std::printf("  %-28s %7.3fs %7.3fs %7.3fs %7.3fs %8.0f (%3.0fms) %10zu\n", name, f.first, f.p50, f.p99, f.last,
                  f.pk.per_s_in_bin, bin * 1000, f.pk.in_1s);
    };
    row("measured at the platform", m);
    row("back-off and jitter predict", p);
    row("waits the agents drew (logs)", dw);
    std::printf("  arrival minus drawn wait (detection, dial, handshake): p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu agents)\n",
                pct(overhead, 0.5) * 1000, pct(overhead, 0.99) * 1000, overhead.empty() ? NAN : overhead.back() * 1000,
                overhead.size());
    std::printf("  measured/predicted: p50 %.2f, p99-p50 spread %.2f, peak %.2f\n", m.p50 / p.p50,
                (m.p99 - m.p50) / (p.p99 - p.p50), m.pk.per_s_in_bin / p.pk.per_s_in_bin);
    std::printf("  CPU from the stop until all were back (%.2f s): platform process %.3f s (%.1f%% of one core), "
                "agents %.2f s together (%.2f ms each)\n",
                window, cpu1 - cpu0, 100 * (cpu1 - cpu0) / window, agents_cpu1 - agents_cpu0,
                1000 * (agents_cpu1 - agents_cpu0) / static_cast<double>(n_));
    std::printf("  arrivals per %.0f ms from %.2f s:", bin * 1000, m.first);
    std::map<long, size_t> hist;
    for (double d : delays) ++hist[static_cast<long>(std::floor(d / bin))];
    if (!hist.empty())
      for (long b = hist.begin()->first; b <= hist.rbegin()->first; ++b) std::printf(" %zu", hist[b]);
    std::printf("\n");
    (void)up;
    return back && twice == 0;
  }

  void StopAgents() {
    if (agents_.empty()) return;
    for (auto& a : agents_)
      if (a->alive()) ::kill(a->pid(), SIGTERM);
    auto until = steady::now() + kStopGrace;
    size_t clean = 0, killed = 0;
    for (auto& a : agents_) {
      while (a->alive() && steady::now() < until) std::this_thread::sleep_for(10ms);
      bool was_alive = a->alive();
      auto rc = a->Stop(0ms);
      killed += was_alive;
      clean += rc && *rc == 0;
    }
    std::printf("agents stopped by PID with SIGTERM: %zu ended with exit 0, %zu killed after %llds\n", clean, killed,
                static_cast<long long>(kStopGrace.count()));
    agents_.clear();
    if (server_) server_->Stop();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // For the watchdog.
  void Abandon() {
    for (auto& a : agents_) a->Abandon();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

 private:
  bool StartPlatform() {
    // The port was just given up: a moment may pass before it can be bound again.
    for (int i = 0; i < 100; ++i) {
      server_ = std::make_unique<devplatform::PlatformServer>(
          devplatform::PlatformServerOptions{port_, bench::kAgentId, bench::kAgentKey, true});
      for (size_t k = 0; k < n_; ++k) server_->AcceptAgent(agent_id(k), bench::kAgentKey);
      auto st = server_->Start();
      if (st) return true;
      if (i == 99) std::fprintf(stderr, "platform: %s\n", st.error().text().c_str());
      server_.reset();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  size_t Connected() const {
    size_t n = 0;
    for (const auto& a : server_->Agents()) n += !a.stream;
    return n;
  }

  bool WaitConnected(steady::duration limit) {
    auto until = steady::now() + limit;
    while (steady::now() < until) {
      if (server_->WaitForAgents(n_, 20ms)) return true;
      Pump(0ms);
    }
    return false;
  }

  // Takes what the agents sent off the platform's queue, for up to d.
  void Pump(steady::duration d) {
    auto until = steady::now() + d;
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
      if (!server_->NextMessage(std::max(left, 0ms))) break;
      ++messages_;
    } while (steady::now() < until);
  }

  double AgentsCpu() {
    double s = 0;
    for (auto& a : agents_) s += std::max(0.0, bench::read_proc(a->pid()).cpu_s);
    return s;
  }

  std::string binary_;
  size_t n_;
  uint16_t port_ = 0;
  std::filesystem::path root_;
  std::string shared_binary_;
  std::unique_ptr<devplatform::PlatformServer> server_;
  std::vector<std::unique_ptr<bench::AgentSandbox>> agents_;
  long messages_ = 0;
};

bool parse_long(std::string_view s, long lo, long hi, long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long agents = 200;
  std::vector<std::chrono::milliseconds> downtimes{0ms, 10000ms};
  bool ok = argc >= 2 && argc <= 4 && (argc < 3 || parse_long(argv[2], 1, 2000, agents));
  if (ok && argc == 4) {
    downtimes.clear();
    std::string_view list = argv[3];
    while (ok && !list.empty()) {
      auto comma = list.find(',');
      long ms = 0;
      ok = parse_long(list.substr(0, comma), 0, 600000, ms);
      downtimes.emplace_back(ms);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    ok = ok && !downtimes.empty();
  }
  if (!ok) {
    std::fprintf(stderr, "usage: fleet <agent-binary> [agents=200, 1..2000] [downtimes-ms=0,10000]\n");
    return 2;
  }
  // Each agent holds a connection to the platform in this process: one descriptor each, and
  // a few more at a reconnect. Raised for this process (and its agents) only.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < static_cast<rlim_t>(4 * agents + 64)) {
    std::fprintf(stderr, "open-file limit %llu is too small for %ld agents\n",
                 static_cast<unsigned long long>(nofile.rlim_cur), agents);
    return 1;
  }

  Fleet fleet(argv[1], static_cast<size_t>(agents));
  steady::duration budget = std::chrono::minutes(10) + static_cast<long>(downtimes.size()) * (kStable + kConnectLimit + 30s);
  for (auto d : downtimes) budget += d;
  bench::Watchdog watchdog(steady::now() + budget, [&fleet] { fleet.Abandon(); });
  if (!fleet.Start()) return 1;
  bool all_back = true;
  for (size_t i = 0; i < downtimes.size(); ++i) {
    fleet.SettleStable();
    if (i == 0) fleet.PrintMemory("idle, connected");
    all_back = fleet.Restart(downtimes[i]) && all_back;
  }
  fleet.PrintMemory("after the restarts");
  fleet.StopAgents();
  return all_back ? 0 : 1;
}

// A live log session through the real agent binary: a busybox container on a real isolated
// engine prints numbered lines at a fixed rate, the agent follows its log and pushes the lines
// over the development platform's "/stream" endpoint. Measures the lines delivered per second,
// the delay from the engine's time stamp to the platform, the agent's CPU per line, and checks
// that every numbered line arrived exactly once and in order.
//
//   docker_live_logs <agent-binary> [docker|podman] [lines-per-second=10000, 0: as fast as it can]
//                    [seconds=10]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/timefmt.h"
#include "docker_rig.h"

using namespace tlx;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr const char* kSession = "bench-live";
// The container waits this long before its first line, so that the session is open by then.
constexpr int kVorlaufSeconds = 3;

// busybox sh: batches of lines every 50 ms on a schedule from /proc/uptime (centiseconds; the
// image's date has no sub-second format), so that a slow batch is caught up by the next one.
std::string generator(long total, long rate) {
  long batch = rate > 0 ? std::max(1L, rate / 20) : 1000;
  return "sleep " + std::to_string(kVorlaufSeconds) + "\ntotal=" + std::to_string(total) +
         " rate=" + std::to_string(rate) + " batch=" + std::to_string(batch) + R"(
read u _ < /proc/uptime; t0=${u%.*}${u#*.}
n=0
while [ $n -lt $total ]; do
  e=$((n + batch)); [ $e -gt $total ] && e=$total
  awk -v a=$n -v b=$e 'BEGIN { for (i = a; i < b; i++) printf "line %08d lorem ipsum dolor sit amet, consectetur adipiscing elit\n", i }'
  n=$e
  if [ $rate -gt 0 ]; then
    read u _ < /proc/uptime; now=${u%.*}${u#*.}
    d=$((t0 + n * 100 / rate - now))
    [ $d -gt 0 ] && usleep $((d * 10000))
  fi
done
)";
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

struct Tally {
  std::vector<uint8_t> seen;
  long received = 0, duplicates = 0, out_of_order = 0, foreign = 0, messages = 0;
  long last = -1;
  size_t bytes = 0;
  std::vector<std::string> foreign_samples;
  bool fine_stamps = false;  // Podman's have whole seconds: no delay can be read from them
  std::vector<double> delay_ms;
  std::optional<core::SysTime> first_stamp, last_stamp;
  std::optional<steady::time_point> first_arrival, last_arrival;
  std::string end_reason;
};

void count_lines(Tally& t, const core::json& lines, steady::time_point arrival) {
  auto wall = std::chrono::system_clock::now();
  if (!t.first_arrival) t.first_arrival = arrival;
  t.last_arrival = arrival;
  for (const auto& z : lines) {
    std::string m = z.value("m", "");
    long n = -1;
    if (m.starts_with("line ") && m.size() >= 13) {
      auto [p, ec] = std::from_chars(m.data() + 5, m.data() + 13, n);
      if (ec != std::errc() || p != m.data() + 13) n = -1;
    }
    if (n < 0 || n >= static_cast<long>(t.seen.size())) {
      if (t.foreign_samples.size() < 4) t.foreign_samples.push_back(core::dump(z));
      ++t.foreign;
      continue;
    }
    ++t.received;
    if (t.seen[static_cast<size_t>(n)]++) ++t.duplicates;
    if (n < t.last) ++t.out_of_order;
    t.last = std::max(t.last, n);
    std::string stamp_text = z.value("t", "");
    if (stamp_text.find('.') != std::string::npos) t.fine_stamps = true;
    if (auto stamp = core::parse_rfc3339(stamp_text)) {
      if (!t.first_stamp) t.first_stamp = stamp;
      t.last_stamp = stamp;
      t.delay_ms.push_back(std::chrono::duration<double, std::milli>(wall - *stamp).count());
    }
  }
}

// The missing numbers as ranges, the first few of them.
std::string missing_ranges(const std::vector<uint8_t>& seen, size_t show) {
  std::string out;
  size_t shown = 0;
  for (size_t i = 0; i < seen.size() && shown < show;) {
    if (seen[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < seen.size() && !seen[j]) ++j;
    out += (out.empty() ? "" : ", ") + std::to_string(i) + (j - i > 1 ? ".." + std::to_string(j - 1) : "");
    ++shown;
    i = j;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::DockerArgs args;
  args.n1 = 10000, args.n2 = 10;
  if (!bench::ParseDockerArgs(argc, argv, 0, 1000000, 1, 600, args)) {
    std::fprintf(stderr,
                 "usage: docker_live_logs <agent-binary> [docker|podman] [lines-per-second=10000, 0..1000000, 0: "
                 "unpaced] [seconds=10, 1..600]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
  const std::string binary = args.binary, kind = args.kind;
  const long rate = args.n1, seconds = args.n2;
  long total = (rate > 0 ? rate : 10000) * seconds;

  bench::DockerRig rig;
  // The engine's start, the image import and the session's end all fit well inside this.
  bench::Watchdog watchdog(steady::now() + 5min + std::chrono::seconds(4 * seconds), [&rig] { rig.Abandon(); });
  if (!rig.StartEngine(kind)) return 1;
  if (!rig.StartAgent(binary, 3600)) return 1;
  auto& server = rig.server();
  auto& agent = rig.agent();
  // The module knows the engine after its first report; asked for at once instead of in 20 s.
  auto inv = rig.Exec("docker_inventory_now", nullptr, 60s);
  if (!inv || !inv->value("success", false)) {
    std::fprintf(stderr, "no inventory: %s\n%s", inv ? core::dump(*inv).c_str() : "no result",
                 agent.diagnostics().c_str());
    return 1;
  }
  std::string id = rig.engine().Run("bench-live-logs", generator(total, rate));
  if (id.empty()) {
    std::fprintf(stderr, "the generator container did not start\n");
    return 1;
  }
  std::printf("load average: %s", bench::slurp("/proc/loadavg").c_str());

  Tally t;
  t.seen.assign(static_cast<size_t>(total), 0);
  auto cpu0 = bench::read_proc(agent.pid());
  auto started = rig.Exec("docker_logs", {{"containerId", id}, {"follow", true}, {"sessionId", kSession}, {"tail", 1}},
                          30s);
  if (!started || !started->value("success", false)) {
    std::fprintf(stderr, "the session did not start: %s\n%s", started ? core::dump(*started).c_str() : "no result",
                 agent.diagnostics().c_str());
    return 1;
  }
  // Lines come for `seconds` after the lead time; a session that falls behind gets as long again.
  auto limit = steady::now() + std::chrono::seconds(kVorlaufSeconds + 2 * seconds + 30);
  long threads_max = cpu0.threads;
  auto next_sample = steady::now();
  while (t.end_reason.empty() && steady::now() < limit) {
    auto msg = server.NextStreamMessage(200ms);
    if (steady::now() >= next_sample) {
      threads_max = std::max(threads_max, bench::read_proc(agent.pid()).threads);
      next_sample = steady::now() + 500ms;
    }
    if (!msg) {
      if (!agent.alive()) {
        std::fprintf(stderr, "the agent ended during the session\n%s", agent.diagnostics().c_str());
        return 1;
      }
      auto conns = server.Agents();
      if (t.messages > 0 && std::none_of(conns.begin(), conns.end(), [](const auto& c) { return c.stream; })) {
        t.end_reason = "NONE: the stream connection closed without an end message";
      }
      continue;
    }
    auto arrival = steady::now();
    t.bytes += msg->text.size();
    ++t.messages;
    auto j = core::parse_json(msg->text);
    if (!j || !j->is_object()) continue;
    std::string type = j->value("type", "");
    if (type == "lines") count_lines(t, (*j)["lines"], arrival);
    if (type == "end") t.end_reason = j->value("reason", "?");
  }
  auto cpu1 = bench::read_proc(agent.pid());
  while (server.NextMessage(0ms)) {
  }

  double wrote_s = t.first_stamp && t.last_stamp
                       ? std::chrono::duration<double>(*t.last_stamp - *t.first_stamp).count()
                       : NAN;
  double got_s = t.first_arrival ? std::chrono::duration<double>(*t.last_arrival - *t.first_arrival).count() : NAN;
  long lost = static_cast<long>(std::count(t.seen.begin(), t.seen.end(), 0));
  double cpu = cpu1.cpu_s - cpu0.cpu_s;
  std::printf("\n[%s] %ld numbered lines of 70 bytes asked at %s\n", kind.c_str(), total,
              rate > 0 ? (std::to_string(rate) + " lines/s").c_str() : "the container's full speed");
  std::printf("  container wrote   first to last line in %.2f s (engine time stamps) = %.0f lines/s\n", wrote_s,
              wrote_s > 0 ? static_cast<double>(total - 1) / wrote_s : NAN);
  std::printf("  delivered         %ld of %ld: lost %ld, duplicated %ld, out of order %ld, foreign %ld%s%s\n",
              t.received - t.duplicates, total, lost, t.duplicates, t.out_of_order, t.foreign,
              lost > 0 ? "; missing: " : "", lost > 0 ? missing_ranges(t.seen, 8).c_str() : "");
  std::printf("  session end       %s\n", t.end_reason.empty() ? "NONE: time limit hit" : t.end_reason.c_str());
  std::printf("  delivery rate     %.0f lines/s (first to last line at the platform: %.2f s; %ld messages, %.1f "
              "lines and %.0f bytes each)\n",
              got_s > 0 ? static_cast<double>(t.received) / got_s : NAN, got_s, t.messages,
              t.messages > 0 ? static_cast<double>(t.received) / static_cast<double>(t.messages) : 0.0,
              t.messages > 0 ? static_cast<double>(t.bytes) / static_cast<double>(t.messages) : 0.0);
  for (const auto& f : t.foreign_samples) std::printf("    foreign line    %s\n", f.c_str());
  std::vector<double> d = t.delay_ms;
  std::sort(d.begin(), d.end());
  if (t.fine_stamps) {
    std::printf("  delay (ms)        engine time stamp to platform: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n",
                percentile(d, 0.5), percentile(d, 0.9), percentile(d, 0.99), d.empty() ? NAN : d.back());
  } else {
    std::printf("  delay             not measurable: the engine's time stamps have whole seconds\n");
  }
  std::printf("  agent CPU         %.2f s (user %.2f, sys %.2f) from the command to the end = %.1f us per line\n", cpu,
              cpu1.user_s - cpu0.user_s, cpu1.sys_s - cpu0.sys_s,
              t.received > 0 ? cpu * 1e6 / static_cast<double>(t.received) : NAN);
  std::printf("  agent             threads %ld before, %ld max seen, %ld after; RSS %ld KiB before, %ld KiB after "
              "(high-water %ld KiB)\n",
              cpu0.threads, threads_max, cpu1.threads, cpu0.rss_kib, cpu1.rss_kib, cpu1.hwm_kib);
  std::printf("  load average      %s", bench::slurp("/proc/loadavg").c_str());
  bool clean = lost == 0 && t.duplicates == 0 && t.end_reason == "container_beendet";
  if (!clean) std::printf("%s", agent.diagnostics().c_str());
  return clean ? 0 : 1;
}

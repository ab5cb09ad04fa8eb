// A long run of the real agent binary with every module busy, against the loopback development
// platform: monitoring with 20 checks, Docker against a real isolated engine with a container
// that logs and a live log session on it, a backup every 5 minutes into a local restic
// repository, the system updates schedule against an apt sandbox (its restart goes to a
// recording `shutdown`), and a command every second. Samples the agent's RSS, open
// descriptors, threads and child processes every 10 s and prints their slopes after the first
// 5 minutes, the agent's total CPU, and whether every command was answered exactly once.
// Each sample also goes to the samples file as it is taken; --slopes prints the slopes from
// such a file, of a run that is still going or was cut off, from the given minute on (the first
// hour holds the warm-up of every cycle: five-minute backups, the update schedule's window).
//
//   soak <agent-binary> [minutes=60] [samples-file=soak-samples.txt]
//   soak --slopes <samples-file> [from-minute=5]
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/timefmt.h"
#include "docker_rig.h"
#include "soak_samples.h"
#include "support/apt_sandbox.h"
#include "support/restic_peer.h"

using namespace tlx;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kSamplePeriod = 10s;
constexpr auto kWarmup = 5min;
constexpr auto kAnswerLimit = 120s;
constexpr const char* kRepoPassword = "soak-repo-pass";

constexpr double kWarmupSeconds = std::chrono::duration<double>(kWarmup).count();

// Weekday (1 = Monday) and "HH:MM" in UTC.
std::pair<int, std::string> utc_slot(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return {tm.tm_wday == 0 ? 7 : tm.tm_wday, hm};
}

std::string checks_json(const std::string& url, uint16_t port) {
  core::json list = core::json::array();
  for (int i = 0; i < 4; ++i) {
    auto n = std::to_string(i);
    list.push_back({{"type", "http"}, {"name", "web" + n}, {"url", url + "/health"}});
    list.push_back({{"type", "tcp"}, {"name", "port" + n}, {"host", "127.0.0.1"}, {"port", port}});
    list.push_back({{"type", "process"}, {"name", "proc" + n}, {"processName", "telvarinox-agent"}});
    list.push_back({{"type", "ping"}, {"name", "lo" + n}, {"host", "127.0.0.1"}, {"timeout", 2}});
    list.push_back({{"type", "disk"}, {"name", "root" + n}, {"mountpoint", "/"}, {"threshold", 100}});
  }
  return core::dump(list);
}

struct Pending {
  std::string kind;
  steady::time_point sent;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--slopes") {
    double from_s = kWarmupSeconds;
    if (argc == 4) {
      long m = 0;
      auto [p, ec] = std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), m);
      if (ec != std::errc() || *p != '\0' || m < 0 || m > 24 * 60)
        return std::fprintf(stderr, "from-minute: 0..1440\n"), 2;
      from_s = static_cast<double>(m) * 60;
    }
    std::vector<std::string> header;
    auto samples = bench::ReadSamples(argv[2], &header);
    if (samples.empty()) return std::fprintf(stderr, "%s: no samples\n", argv[2]), 1;
    for (const auto& h : header) std::printf("%s\n", h.c_str());
    bench::PrintSlopes(samples, from_s);
    return 0;
  }
  long minutes = 60;
  if (argc < 2 || argc > 4 ||
      (argc >= 3 && (std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), minutes).ec != std::errc() ||
                     minutes < 6 || minutes > 24 * 60))) {
    std::fprintf(stderr,
                 "usage: soak <agent-binary> [minutes=60, 6..1440] [samples-file=soak-samples.txt]\n"
                 "       soak --slopes <samples-file> [from-minute=5]\n");
    return 2;
  }
  std::string samples_path = argc == 4 ? argv[3] : "soak-samples.txt";
  if (auto why = testsupport::AptSandbox::Missing(); !why.empty() || testsupport::ResticSandbox::binary().empty()) {
    std::fprintf(stderr, "missing peer: %s\n", why.empty() ? testsupport::ResticSandbox::kSkip : why.c_str());
    return 1;
  }

  // The peers the agent's modules work with, all under temporary directories.
  testsupport::ResticSandbox restic;
  testsupport::AptSandbox apt;
  if (auto e = apt.add({"tlx-probe", "1.0"}); !e.empty()) return std::fprintf(stderr, "apt: %s\n", e.c_str()), 1;
  if (auto e = apt.apt({"install", "-y", "-q", "tlx-probe=1.0"}); !e.empty())
    return std::fprintf(stderr, "apt: %s\n", e.c_str()), 1;
  if (auto e = apt.add({"tlx-probe", "2.0"}); !e.empty()) return std::fprintf(stderr, "apt: %s\n", e.c_str()), 1;
  std::string bin = restic.path("bin");
  std::filesystem::create_directories(bin);
  // Restarts of the machine are only written down.
  (void)core::write_file(bin + "/shutdown", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + restic.path("shutdown.calls") + "'\n",
                         0755);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("APT_CONFIG", apt.config().c_str(), 1);
  ::setenv("RESTIC_CACHE_DIR", restic.cache_dir().c_str(), 1);
  ::setenv("XDG_DATA_HOME", restic.path("xdg").c_str(), 1);
  ::setenv("TLX_DEV_MONITORING_PERIOD_MS", "10000", 1);
  std::string src = restic.make_tree("src", {{"a.txt", "alpha"}, {"d/b.bin", std::string(1 << 20, 'b')}});

  bench::DockerRig rig;
  bench::Watchdog watchdog(steady::now() + std::chrono::minutes(minutes) + 15min, [&rig] { rig.Abandon(); });
  if (!rig.StartEngine("docker")) return 1;
  if (!rig.StartAgent(argv[1], 60)) return 1;
  auto& server = rig.server();
  auto& agent = rig.agent();
  server.SetHttpHandler([](const std::string&, const std::string& target, const devplatform::HttpHeaders&,
                           const std::string&) {
    return target == "/health" ? devplatform::HttpReply{200, {}, "ok"} : devplatform::HttpReply{404, {}, ""};
  });
  std::string logger_id = rig.engine().Run("soak-logger", "i=0; while true; do echo soak line $i; i=$((i+1)); sleep 1; done");
  if (logger_id.empty()) return std::fprintf(stderr, "the logging container did not start\n"), 1;

  // Setup commands, each answered before the run starts.
  auto setup = [&](const std::string& command, const core::ojson& payload) {
    static int seq = 0;
    std::string id = "setup-" + std::to_string(++seq);
    core::ojson frame{{"type", "command"}, {"commandId", id}, {"command", command}, {"payload", payload}};
    server.SendToAgent(core::dump(frame));
    auto r = rig.inbox().result(id, 120s);
    bool ok = r && (*r)["data"].value("success", false);
    std::printf("setup %-16s %s\n", command.c_str(), r ? core::dump((*r)["data"]).substr(0, 160).c_str() : "no result");
    return ok;
  };
  auto exec = [](const std::string& module, const std::string& name, const core::ojson& params = nullptr) {
    core::ojson cmd{{"name", name}};
    if (!params.is_null()) cmd["params"] = params;
    return core::ojson{{"module", module}, {"command", cmd}};
  };
  auto [tag, window_at] = utc_slot(std::chrono::system_clock::now() + 10min);
  auto [rtag, reboot_at] = utc_slot(std::chrono::system_clock::now() + 20min);
  bool ready =
      setup("install_module", {{"module", "stub"}, {"config", core::ojson::object()}}) &&
      setup("install_module",
            {{"module", "backup"}, {"config", {{"repoPath", restic.path("repo")}, {"password", kRepoPassword}, {"paths", {src}}}}}) &&
      setup("execute", exec("backup", "backup.set-schedule", {{"schedule", "5m"}})) &&
      setup("execute", exec("monitoring", "configure_checks", core::ojson::parse(checks_json(server.url(), server.port())))) &&
      setup("execute", exec("system-updates", "configure_window",
                            {{"window", {{"days", {tag}}, {"time", window_at}, {"durationMin", 30}, {"timezone", "UTC"}}},
                             {"rebootMode", "none"},
                             {"scheduledReboot", {{"enabled", true}, {"days", {rtag}}, {"time", reboot_at}, {"timezone", "UTC"}}}})) &&
      // The module knows the engine after its first report; asked for at once.
      setup("execute", exec("docker", "docker_inventory_now")) &&
      setup("execute", exec("docker", "docker_logs", {{"containerId", logger_id}, {"follow", true}, {"sessionId", "soak"}, {"tail", 5}}));
  if (!ready) {
    std::fprintf(stderr, "setup failed\n%s", agent.diagnostics().c_str());
    return 1;
  }
  (void)rig.inbox().drain(0ms);

  // One command a second, in turn: the router's own, the stub's, and one of each busy module.
  const std::vector<std::pair<std::string, core::ojson>> rotation{
      {"ping", nullptr},
      {"execute", exec("stub", "echo")},
      {"execute", exec("monitoring", "get_metrics")},
      {"execute", exec("docker", "docker_status")},
      {"execute", exec("backup", "backup.jobs")},
      {"execute", exec("system-updates", "os_update_status")},
  };
  std::map<std::string, Pending> pending;
  std::map<std::string, long> answered_by_kind, failed_by_kind, types;
  std::set<std::string> answered;
  long sent = 0, duplicates = 0, late = 0, stream_lines = 0, sessions = 1;
  double slowest_s = 0;
  std::vector<bench::SoakSample> samples;

  auto t0 = steady::now();
  const char* arenas = std::getenv("MALLOC_ARENA_MAX");
  bench::SampleFile sample_file(
      samples_path, {"soak of " + std::string(argv[1]) + " for " + std::to_string(minutes) + " min, started " +
                         core::rfc3339_utc(std::chrono::system_clock::now()) +
                         (arenas ? ", MALLOC_ARENA_MAX=" + std::string(arenas) : "")});
  if (!sample_file.ok()) return std::fprintf(stderr, "%s: %s\n", samples_path.c_str(), std::strerror(errno)), 1;
  std::printf("samples go to %s\n", samples_path.c_str());
  auto until = t0 + std::chrono::minutes(minutes);
  auto cpu0 = bench::read_proc(agent.pid());
  auto next_cmd = t0, next_sample = t0, next_touch = t0 + 1min;
  std::printf("%8s %9s %9s %5s %8s %9s %9s\n", "t s", "RSS KiB", "anon KiB", "fds", "threads", "children", "CPU s");
  while (steady::now() < until) {
    auto now = steady::now();
    if (!agent.alive()) {
      std::fprintf(stderr, "the agent ended after %.0f s\n%s", std::chrono::duration<double>(now - t0).count(),
                   agent.diagnostics().c_str());
      return 1;
    }
    if (now >= next_cmd) {
      const auto& [command, payload] = rotation[static_cast<size_t>(sent) % rotation.size()];
      std::string id = "soak-" + std::to_string(sent);
      core::ojson frame{{"type", "command"}, {"commandId", id}, {"command", command}};
      if (!payload.is_null()) frame["payload"] = payload;
      std::string kind = command == "ping" ? "ping" : payload["module"].get<std::string>();
      if (server.SendToAgent(core::dump(frame)) == 1) pending[id] = {kind, now};
      ++sent;
      next_cmd += 1s;
    }
    if (now >= next_touch) {  // the next backup finds something new
      (void)core::write_file(src + "/changing.txt", std::to_string(std::time(nullptr)), 0644);
      next_touch += 1min;
    }
    if (now >= next_sample) {
      auto f = bench::read_proc(agent.pid());
      bench::SoakSample s{std::chrono::duration<double>(now - t0).count(),
                          f.rss_kib,
                          f.rss_anon_kib,
                          f.fds,
                          f.threads,
                          static_cast<long>(bench::descendants(agent.pid()).size()),
                          f.cpu_s - cpu0.cpu_s};
      samples.push_back(s);
      sample_file.add(s);
      std::printf("%8.0f %9ld %9ld %5ld %8ld %9ld %9.2f\n", s.t_s, s.rss_kib, s.anon_kib, s.fds, s.threads, s.children,
                  s.cpu_s);
      next_sample += kSamplePeriod;
    }
    while (auto m = server.NextStreamMessage(0ms)) {
      auto j = core::parse_json(m->text);
      if (!j || !j->is_object()) continue;
      if (j->value("type", "") == "lines") stream_lines += static_cast<long>((*j)["lines"].size());
      if (j->value("type", "") == "end") {  // a session has a lifetime: the platform opens the next one
        ++sessions;
        core::ojson frame{{"type", "command"},
                          {"commandId", "session-" + std::to_string(sessions)},
                          {"command", "execute"},
                          {"payload", exec("docker", "docker_logs",
                                           {{"containerId", logger_id}, {"follow", true},
                                            {"sessionId", "soak" + std::to_string(sessions)}, {"tail", 5}})}};
        server.SendToAgent(core::dump(frame));
      }
    }
    auto text = server.NextMessage(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::clamp<steady::duration>(next_cmd - steady::now(), 1ms, 200ms)));
    if (!text) continue;
    auto j = core::parse_json(*text);
    if (!j || !j->is_object()) continue;
    std::string type = j->value("type", "");
    ++types[type];
    if (type != "result") continue;
    std::string id = j->value("commandId", "");
    if (!id.starts_with("soak-")) continue;
    if (!answered.insert(id).second) {
      ++duplicates;
      continue;
    }
    auto p = pending.find(id);
    if (p == pending.end()) continue;
    double took = std::chrono::duration<double>(steady::now() - p->second.sent).count();
    slowest_s = std::max(slowest_s, took);
    if (took > std::chrono::duration<double>(kAnswerLimit).count()) ++late;
    ++answered_by_kind[p->second.kind];
    if (!(*j)["data"].value("success", false)) ++failed_by_kind[p->second.kind];
    pending.erase(p);
  }
  // The last commands get their answer time.
  auto drain_until = steady::now() + 10s;
  while (!pending.empty() && steady::now() < drain_until) {
    auto text = server.NextMessage(200ms);
    if (!text) continue;
    auto j = core::parse_json(*text);
    if (!j || !j->is_object() || j->value("type", "") != "result") continue;
    std::string id = j->value("commandId", "");
    if (!answered.insert(id).second && id.starts_with("soak-")) ++duplicates;
    if (auto p = pending.find(id); p != pending.end()) {
      ++answered_by_kind[p->second.kind];
      if (!(*j)["data"].value("success", false)) ++failed_by_kind[p->second.kind];
      pending.erase(p);
    }
  }
  auto cpu1 = bench::read_proc(agent.pid());
  double wall_s = std::chrono::duration<double>(steady::now() - t0).count();

  std::printf("\n%ld min; ", minutes);
  bench::PrintSlopes(samples, kWarmupSeconds);
  std::printf("agent CPU: %.2f s (user %.2f, sys %.2f) over %.0f s = %.2f%% of one core; peak RSS (VmHWM) %ld KiB\n",
              cpu1.cpu_s - cpu0.cpu_s, cpu1.user_s - cpu0.user_s, cpu1.sys_s - cpu0.sys_s, wall_s,
              100.0 * (cpu1.cpu_s - cpu0.cpu_s) / wall_s, cpu1.hwm_kib);
  long answered_total = 0;
  for (auto& [k, n] : answered_by_kind) answered_total += n;
  std::printf("commands: sent %ld, answered %ld, unanswered %zu, duplicates %ld, slower than %llds %ld, slowest %.2f s\n",
              sent, answered_total, pending.size(), duplicates, static_cast<long long>(kAnswerLimit.count()), late,
              slowest_s);
  for (auto& [k, n] : answered_by_kind)
    std::printf("  %-15s answered %6ld  unsuccessful %ld\n", k.c_str(), n, failed_by_kind[k]);
  std::printf("messages from the agent by type:");
  for (auto& [k, n] : types) std::printf(" %s=%ld", k.c_str(), n);
  std::printf("\nlive log lines %ld over %ld session(s); restarts recorded by shutdown: %s\n", stream_lines, sessions,
              core::file_exists(restic.path("shutdown.calls")) ? "yes" : "none");
  auto snaps = restic.run({"snapshots", "--json"}, restic.path("repo"), kRepoPassword);
  if (snaps && snaps->exit_code == 0) {
    auto j = core::parse_json(snaps->out);
    std::printf("restic snapshots in the repository: %zu\n", j && j->is_array() ? j->size() : 0);
  }
  std::printf("tlx-probe in the apt sandbox: %s\n", apt.installed("tlx-probe").c_str());
  auto exit = agent.Stop(bench::DockerRig::kStopGrace);
  std::printf("agent stopped with SIGTERM: exit %s\n", exit ? std::to_string(*exit).c_str() : "?");
  bool clean = pending.empty() && duplicates == 0 && exit && *exit == 0;
  return clean ? 0 : 1;
}

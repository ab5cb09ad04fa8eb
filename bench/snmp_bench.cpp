// 100 SNMP v2c checks against a local snmpd through the monitoring module's bounded runner:
// wall time per round, CPU per check, and the process's memory over 10 rounds (sessions that
// are not closed would show as growth).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "modules/monitoring/monitoring.h"
#include "modules/monitoring/snmp.h"
#include "support/snmpd_peer.h"

using namespace tlx;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  if (testsupport::SnmpdPeer::binary().empty()) {
    std::fprintf(stderr, "%s\n", testsupport::SnmpdPeer::kSkip);
    return 2;
  }
  testsupport::SnmpdPeer snmpd;
  if (!snmpd.running()) {
    std::fprintf(stderr, "snmpd did not start:\n%s\n", snmpd.log().c_str());
    return 1;
  }
  const auto dir = std::filesystem::temp_directory_path() / "tlx-snmp-bench";
  modules::monitoring::ModuleOptions opts;
  opts.snmp_dir = dir.string();
  auto mod = modules::monitoring::New(opts);
  std::vector<modules::monitoring::ServiceCheck> checks;
  for (int i = 0; i < 100; ++i) {
    checks.push_back({.Type = "snmp", .Name = "dev" + std::to_string(i), .Host = "127.0.0.1", .Port = snmpd.port(),
                      .Timeout = 5, .SnmpVersion = "v2c", .Community = "public", .DeviceId = 1000 + i});
  }
  auto checker = std::make_shared<const modules::monitoring::ServiceChecker>(checks);
  core::Context ctx;
  std::printf("round  wall_ms  cpu_ms_per_check  ok  rss_kib\n");
  for (int round = 1; round <= 10; ++round) {
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto runs = mod->runChecks(ctx, checker, checks);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (cpu_seconds() - cpu0) * 1000.0 / static_cast<double>(checks.size());
    int ok = 0;
    for (const auto& r : runs) ok += r.result.Status == "ok" ? 1 : 0;
    std::printf("%5d  %7.1f  %16.3f  %3d  %7ld\n", round, wall, cpu, ok, rss_kib());
  }
  std::filesystem::remove_all(dir);
  return 0;
}

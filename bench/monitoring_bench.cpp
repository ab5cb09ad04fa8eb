// The monitoring module's hot paths: one collection cycle without checks, and a cycle's worth
// of TCP checks through the bounded runner.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "modules/monitoring/monitoring.h"
#include "tcp_sink.h"

using namespace tlx;
using namespace std::chrono_literals;
using modules::monitoring::MonitoringModule;
using modules::monitoring::ServiceCheck;
using modules::monitoring::ServiceChecker;

namespace {

long threads_now() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

// A cycle reads /proc and statvfs for every mount, builds the message and hands it to the link.
void BM_CollectCycleNoChecks(benchmark::State& state) {
  MonitoringModule m;
  std::atomic<size_t> sent{0};
  m.SetSendFuncErr([&](const std::string&, const core::ojson&) -> core::Status {
    ++sent;
    return {};
  });
  core::Context ctx;
  std::map<int64_t, core::SteadyTime> last;
  for (auto _ : state) m.collect(ctx, last);
  state.counters["messages"] = static_cast<double>(sent.load());
}
BENCHMARK(BM_CollectCycleNoChecks)->Unit(benchmark::kMicrosecond);

// 200 TCP checks against a local listener, at most 8 at once; the counters show the threads the
// process had at the peak, and the workers the pool keeps.
void BM_TcpChecksThroughTheRunner(benchmark::State& state) {
  bench::TcpSink sink;
  MonitoringModule m;
  std::vector<ServiceCheck> checks;
  for (int i = 0; i < state.range(0); ++i)
    checks.push_back(ServiceCheck{.Type = "tcp", .Name = "c" + std::to_string(i), .Host = "127.0.0.1", .Port = sink.port()});
  auto checker = std::make_shared<const ServiceChecker>();
  core::Context ctx;
  const long base = threads_now();
  std::atomic<long> peak{base};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      long n = threads_now();
      for (long p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      std::this_thread::sleep_for(200us);
    }
  });
  size_t ok = 0;
  for (auto _ : state) {
    auto runs = m.runChecks(ctx, checker, checks);
    for (auto& r : runs) ok += r.result.Status == "ok";
  }
  done = true;
  sampler.join();
  state.counters["ok_per_run"] = static_cast<double>(ok) / static_cast<double>(state.iterations());
  state.counters["threads_before"] = static_cast<double>(base);
  state.counters["threads_peak"] = static_cast<double>(peak.load());
  state.counters["pool_workers_after"] = static_cast<double>(m.pool().workers());
}
BENCHMARK(BM_TcpChecksThroughTheRunner)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

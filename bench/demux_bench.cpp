// The container log demultiplexer over a 64 MiB buffer of frames, fed in the 16 KiB pieces an
// HTTP reader hands it. Run with --benchmark_counters_tabular=true; bytes_per_second is the figure.
#include <benchmark/benchmark.h>

#include <string>

#include "modules/docker/demux.h"

namespace {

using namespace tlx::modules::docker;

std::string frames(size_t total) {
  std::string out;
  out.reserve(total + 256);
  std::string line = "2026-12-15T14:34:06.123456789Z GET /index.html 200 1534 \"Mozilla/5.0\" 0.004s\n";
  while (out.size() < total) {
    std::string h(8, '\0');
    h[0] = out.size() % 3 == 0 ? 2 : 1;
    uint32_t n = static_cast<uint32_t>(line.size());
    h[4] = static_cast<char>(n >> 24), h[5] = static_cast<char>(n >> 16), h[6] = static_cast<char>(n >> 8),
    h[7] = static_cast<char>(n);
    out += h;
    out += line;
  }
  return out;
}

void BM_Demux(benchmark::State& state) {
  static const std::string data = frames(64u << 20);
  const size_t piece = static_cast<size_t>(state.range(0));
  size_t lines = 0;
  ZeilenFunc count = [&](LogKanal, std::string_view z) {
    lines += !z.empty();
    return true;
  };
  for (auto _ : state) {
    Demux d(false);
    std::string_view rest = data;
    while (!rest.empty()) {
      size_t n = std::min(piece, rest.size());
      auto r = d.feed(rest.substr(0, n), count);
      if (!r) state.SkipWithError("demux failed");
      rest.remove_prefix(n);
    }
    (void)d.finish(count);
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Demux)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Reading restic's --json output: line splitting, status parsing and progress throttling on
// 100 MB of output shaped like a long backup's (status lines, some errors, the summary).
#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "modules/backup/backup.h"

using namespace tlx;
using namespace tlx::modules::backup;

namespace {

const std::string& recorded_output() {
  static const std::string out = [] {
    std::string s;
    s.reserve(101 << 20);
    for (int i = 0; s.size() < (100u << 20); ++i) {
      s += R"({"message_type":"status","seconds_elapsed":)" + std::to_string(i / 10) +
           R"(,"percent_done":0.)" + std::to_string(i % 1000) + R"(,"total_files":10000,"files_done":)" +
           std::to_string(i % 10000) + R"(,"total_bytes":1073741824,"bytes_done":)" + std::to_string(i * 4096) +
           R"(,"current_files":["/srv/data/project/src/module_)" + std::to_string(i % 997) + ".dat\"]}\n";
      if (i % 5000 == 0)
        s += R"({"message_type":"error","error":{"message":"open /srv/locked: permission denied"},"during":"archival","item":"/srv/locked"})"
             "\n";
    }
    s += R"({"message_type":"summary","files_new":10000,"files_changed":0,"data_added":1073741824,"snapshot_id":"0123abcd"})"
         "\n";
    return s;
  }();
  return out;
}

class NullSender : public ProgressSender {
 public:
  core::Status SendProgress(const core::json&) override { return {}; }
};

void BM_ReadResticOutput(benchmark::State& state) {
  logger::set_default_handler(nullptr);
  const std::string& out = recorded_output();
  Options o;
  o.run = [&](const core::Context&, const core::ProcessSpec& spec) -> core::Result<core::ProcessResult> {
    // The pipe's reads arrive in chunks of at most 64 KiB.
    for (size_t off = 0; off < out.size(); off += 65536) spec.on_data(std::string_view(out).substr(off, 65536), false);
    core::ProcessResult r;
    r.exit_code = 0;
    return r;
  };
  BackupModule m(o);
  m.SetProgressSender(std::make_shared<NullSender>());
  ResticProcess p{core::Context::background(), {}};
  p.spec.argv = {"restic"};
  for (auto _ : state) {
    auto r = m.runResticStreaming(p, 1);
    benchmark::DoNotOptimize(r.output.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_ReadResticOutput)->Unit(benchmark::kMillisecond);

void BM_SummarizeBackup(benchmark::State& state) {
  const std::string& out = recorded_output();
  for (auto _ : state) benchmark::DoNotOptimize(summarizeResticBackup(out).SnapshotId);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_SummarizeBackup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

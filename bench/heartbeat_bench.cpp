// CPU cost of one heartbeat: metrics from /proc and statvfs, the registry's status table, the
// message and its wire text.
#include <benchmark/benchmark.h>

#include "connection/heartbeat.h"
#include "logger/logger.h"
#include "modules/stub/stub.h"

using namespace tlx;

namespace {

// Stands in for the connection: it reports itself connected and accepts each message without doing
// anything, so no network time enters the figures.
class NullSender : public connection::HeartbeatSender {
 public:
  void ForceReconnect(const std::string&) override {}
  bool IsConnected() const override { return true; }
  core::Status Send(const connection::Message&) override { return {}; }
};

// The heartbeat is declared last and so destroyed first, while the sender and registry it was
// built from still exist.
struct Fixture {
  Fixture() {
    logger::set_default_handler(nullptr);
    registry.Register(modules::stub::New());
    heartbeat = connection::NewHeartbeat(sender, registry, [] { return core::Result<std::string>("AF98-6849-F2CE-8E32"); });
  }
  NullSender sender;
  module::Registry registry;
  std::unique_ptr<connection::Heartbeat> heartbeat;
};

// The fixture is built before the loop, so its set-up is not timed.
void BM_HeartbeatBuild(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.heartbeat->BuildMessage());
}
BENCHMARK(BM_HeartbeatBuild);

// Its time minus that of BM_HeartbeatBuild is roughly the cost of EncodeMessage.
void BM_HeartbeatBuildAndEncode(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(connection::EncodeMessage(f.heartbeat->BuildMessage()));
}
BENCHMARK(BM_HeartbeatBuildAndEncode);

}  // namespace

BENCHMARK_MAIN();

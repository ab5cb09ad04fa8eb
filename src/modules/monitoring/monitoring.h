#pragma once
// The monitoring module: system metrics, service and device checks, website checks.
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/task.h"
#include "module/module.h"
#include "modules/monitoring/checks.h"
#include "modules/monitoring/collector.h"
#include "modules/monitoring/dsm.h"
#include "modules/monitoring/outbox.h"
#include "modules/monitoring/types.h"
#include "modules/monitoring/volume.h"
#include "modules/monitoring/website.h"

namespace tlx::modules::monitoring {

using namespace std::chrono_literals;

struct ModuleOptions {
  CheckEnv checks{};
  CollectorSources collector{};
  std::optional<bool> website_verify{};  // unset: AGENT_WEBSITE_VERIFY_CERT
  std::string website_ca_file{};
  std::string snmp_dir{};  // the SNMP library's persistent directory; the agent's own data
  const core::Clock* clock = &core::system_clock();
  std::chrono::milliseconds check_deadline = 60s;
  std::chrono::milliseconds check_watchdog = 70s;
  std::chrono::milliseconds website_watchdog = 130s;
  std::chrono::milliseconds website_tick = 30s;
  std::chrono::milliseconds dsm_report_delay = 5min;  // after the start, before the first report
  std::chrono::milliseconds dsm_report_period = 4h;
  // Replaces the configured collection period; for development and end-to-end tests only.
  std::optional<std::chrono::milliseconds> period{};
  // Volume usage for the collector and the disk checks, unless they name their own; unset:
  // VolumeProbe::shared().
  std::shared_ptr<const VolumeProbe> volumes{};
  // Where the certificates of DSM devices first met are kept (trust on first use), unless
  // checks.dsm_pins is given; empty: in memory only.
  std::string dsm_pin_file{};
};

// One check execution inside a cycle.
struct checkRun {
  ServiceCheck check;
  ServiceCheckResult result;
  std::vector<DeviceMetricPoint> metrics;
};

struct LatestMetrics {
  mutable std::shared_mutex mu;
  SystemMetrics System;
  std::vector<ServiceCheckResult> Checks;
  core::SysTime Updated{};
};

// Keys of running checks; shared with check runs that may outlive a cycle.
class InFlight {
 public:
  bool tryReserve(const std::string& key);
  void release(const std::string& key);
  bool contains(const std::string& key) const;
  // Gives a reserved key back when it goes out of scope.
  struct Hold {
    InFlight& flight;
    const std::string& key;
    ~Hold() { flight.release(key); }
  };

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

std::string checkKey(const ServiceCheck& c);
// Service checks always; a device when it never ran or its own interval (at least the cycle's)
// has passed, with half a cycle of slack. Updates the table for the due ones and forgets devices
// that are gone.
std::vector<ServiceCheck> dueDeviceChecks(const std::vector<ServiceCheck>& checks,
                                          std::map<int64_t, core::SteadyTime>& lastRun, int intervalSec,
                                          core::SteadyTime now);
std::vector<ServiceCheckResult> mergeCheckResults(const std::vector<ServiceCheckResult>& prev,
                                                  const std::vector<ServiceCheckResult>& fresh,
                                                  const std::vector<ServiceCheck>& configured);

class MonitoringModule : public module::Module {
 public:
  explicit MonitoringModule(ModuleOptions opts = {});
  ~MonitoringModule() override;

  core::Status Configure(const core::Context& ctx, const module::ConfigTable& config) override;
  core::Result<core::ojson> HandleCommand(const core::Context& ctx, const module::Command& cmd) override;
  module::HealthResult HealthCheck(const core::Context& ctx) override;
  core::Status Install(const core::Context& ctx, const module::ConfigTable& config) override;
  std::string Name() const override { return "monitoring"; }
  module::Requirements Requirements() const override { return {}; }
  core::Status Start(const core::Context& ctx) override;
  module::ModuleStatus Status() const override;
  core::Status Stop(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx, bool keep_data) override;
  std::string Version() const override { return "1.0.0"; }

  // The function reports whether the platform took the message; undelivered ones wait in the outbox.
  void SetSendFuncErr(SendFunc f);

  // The engine, reachable for tests and benchmarks.
  std::vector<checkRun> runChecks(const core::Context& ctx, const std::shared_ptr<const ServiceChecker>& checker,
                                  const std::vector<ServiceCheck>& checks);
  void collect(const core::Context& ctx, std::map<int64_t, core::SteadyTime>& lastRun);
  void runDueWebsiteChecks(const core::Context& ctx, std::map<int64_t, core::SteadyTime>& lastRun);
  void send(const std::string& type, const core::ojson& data);
  void runDsmUpdateChecks(const core::Context& ctx);
  size_t outboxLen() const { return outbox_.len(); }
  uint64_t outboxDropped() const { return outbox_.droppedCount(); }
  MonitoringConfig config() const;
  core::TaskGroup& pool() { return pool_; }

 private:
  struct Snapshot {
    std::shared_ptr<const ServiceChecker> checker;
    std::vector<ServiceCheck> checks;
    int interval = 60;
    std::shared_ptr<const Collector> collector;
  };
  using Handler = core::Result<core::ojson> (MonitoringModule::*)(const core::Context&, const std::string& params);

  void setStatusLocked(const char* state, const char* message);
  core::Status applyConfig(const module::ConfigTable& config);
  void rebuildLocked();
  Snapshot snapshot() const;
  SendFunc currentSender() const;
  struct Loop {
    core::Task task;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void startLoopLocked(const char* name, std::function<void()> body);
  std::vector<Loop> takeEndedLoopsLocked();
  void collectLoop(const core::Context& ctx);
  void websiteCheckLoop(const core::Context& ctx);
  void dsmUpdateCheckLoop(const core::Context& ctx);
  DsmEnv dsmEnv() const { return DsmEnv{opts_.checks.ca_file, opts_.checks.dsm_verify, opts_.checks.dsm_pins}; }
  WebsiteEnv websiteEnv() const;

  core::Result<core::ojson> cmdRunChecks(const core::Context& ctx, const std::string& params);
  core::Result<core::ojson> cmdGetMetrics(const core::Context& ctx, const std::string& params);
  core::Result<core::ojson> cmdGetDsmInfo(const core::Context& ctx, const std::string& params);
  core::Result<core::ojson> cmdTestConnection(const core::Context& ctx, const std::string& params);
  core::Result<core::ojson> cmdConfigureChecks(const core::Context& ctx, const std::string& params);
  core::Result<core::ojson> cmdConfigureDevices(const core::Context& ctx, const std::string& params);
  core::Result<core::ojson> cmdConfigureWebsites(const core::Context& ctx, const std::string& params);
  core::Result<core::ojson> cmdTriggerDsmUpdate(const core::Context& ctx, const std::string& params);

  const ModuleOptions opts_;
  mutable std::mutex mu_;  // status, config, collector, checker, cancel, sendFunc, loops
  module::ModuleStatus status_;
  MonitoringConfig config_;
  std::shared_ptr<const Collector> collector_;
  std::shared_ptr<const ServiceChecker> checker_;
  std::optional<core::Context> run_ctx_;  // set while running
  std::vector<Loop> loops_;  // the running loops, and stopped ones not yet collected
  SendFunc sendFunc_;
  bool sendConfirms_ = false;
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
  std::mutex sendMu_;  // serialises send, outbox flush included
  Outbox outbox_{250};
  LatestMetrics metrics_;
  // Check and website runs. The runner's places bound what runs at once; beyond them the pool
  // holds only runs that their watchdog gave up on, one per check at most (the in-flight guard).
  core::TaskGroup pool_{std::numeric_limits<size_t>::max()};
};

std::shared_ptr<MonitoringModule> New(ModuleOptions opts = {});

}  // namespace tlx::modules::monitoring

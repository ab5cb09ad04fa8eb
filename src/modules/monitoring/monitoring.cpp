/*
 * Keeps the monitoring module's state and runs its three background loops, for metrics and checks,
 * for websites and for DSM update reports. Commands and configuration replace lists in config_
 * under mu_ and build a new immutable checker. The loops work on copies taken under that lock, so
 * no check runs while it is held. Checks go through a shared pool with a watchdog, and inFlight_
 * keeps a hung one from being started again. Results pass through send(), which buffers what could
 * not be delivered. send() takes sendMu_ and then mu_, so it must not be called with mu_ held.
 */
#include "modules/monitoring/monitoring.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/stacktrace.h"
#include "core/strings.h"
#include "core/sync.h"
#include "logger/logger.h"
#include "modules/monitoring/runner.h"
#include "modules/monitoring/snmp.h"

namespace tlx::modules::monitoring {

namespace detail {
void log_panic(const std::string& what) {
  logger::error("monitoring: Panik in einer Einzelpruefung abgefangen \xE2\x80\x94 Sammellauf laeuft weiter",
                {{"panik", what}, {"stack", core::stack_text()}});
}
}  // namespace detail

namespace {

// Limits for one batch given to runBounded, for checks and for websites. Both kinds of batch use
// the same pool.
constexpr size_t kCheckLimit = 8;
constexpr size_t kWebsiteLimit = 4;
// Stands for a run that the watchdog gave up on. The text after it stands for a later round that
// finds the same run still unfinished.
constexpr const char* kFallbackText = "Pruefung hat die Zeitgrenze des Agents ueberschritten";
constexpr const char* kStillRunningText = "vorheriger Pruefungslauf haengt noch \xE2\x80\x94 uebersprungen";

std::string pct(double v) { return formatf("%.1f%%", v); }

core::Result<core::ojson> parse_params(const std::string& params) { return core::parse_ojson(params); }

// The list of a configure command; what goes wrong reads "parse <what> config: ...".
template <class T>
core::Result<std::vector<T>> decode_list(const std::string& params, const char* what) {
  // For the devices command this gives "parse devices config", used for broken JSON and for a list
  // of the wrong shape alike. Either failure returns before the caller touches config_, so the
  // previous list stays in force.
  const std::string prefix = std::string("parse ") + what + " config";
  std::vector<T> list;
  auto j = parse_params(params);
  if (!j) return core::fail(core::wrap(j.error(), prefix));
  if (auto st = list_from_json(*j, list); !st) return core::fail(core::wrap(st.error(), prefix));
  return list;
}

// Keeps the check in the run, so a device that timed out still gets its entry in device_results,
// with status "unknown" and no metric points. The clock is passed in because an abandoned run may
// call this after the module is gone.
checkRun timedOutRun(const char* text, const ServiceCheck& c, const core::Clock& clock) {
  return checkRun{c, ServiceCheckResult{c.Name, c.Type, "unknown", text, 0, clock.now()}, {}};
}

// The count goes out as a string: three devices give "count":"3". Receivers rely on the type, so a
// number here would change the answer's format.
core::ojson count_answer(const char* status, size_t n) {
  core::ojson out = core::ojson::object();
  out["status"] = status;
  out["count"] = std::to_string(n);
  return out;
}

}  // namespace

// Looking up and inserting are one step under the lock. With a separate contains() first, two
// rounds could both find the key free and start the same check twice.
bool InFlight::tryReserve(const std::string& key) {
  std::lock_guard lk(mu_);
  return keys_.insert(key).second;
}
void InFlight::release(const std::string& key) {
  std::lock_guard lk(mu_);
  keys_.erase(key);
}
bool InFlight::contains(const std::string& key) const {
  std::lock_guard lk(mu_);
  return keys_.contains(key);
}

// The device id is part of the key because two devices may have checks of the same type and name,
// and one that hangs must not block the other.
std::string checkKey(const ServiceCheck& c) { return c.Type + "|" + c.Name + "|" + std::to_string(c.DeviceId); }

// Picks the checks to run this round and notes the start time of the device checks among them in
// lastRun. The time is noted on selection and not on success, so a failing device waits for its
// interval like a healthy one.
std::vector<ServiceCheck> dueDeviceChecks(const std::vector<ServiceCheck>& checks,
                                          std::map<int64_t, core::SteadyTime>& lastRun, int intervalSec,
                                          core::SteadyTime now) {
  const auto base = std::chrono::seconds(std::max(intervalSec, 10));
  std::vector<ServiceCheck> due;
  std::unordered_set<int64_t> present;
  for (const auto& c : checks) {
    // A check without a device has no interval of its own here and runs in every round.
    if (c.DeviceId == 0) {
      due.push_back(c);
      continue;
    }
    present.insert(c.DeviceId);
    auto it = lastRun.find(c.DeviceId);
    // A device's interval can stretch the module's but not undercut it: with a base of 60, an
    // interval of 20 counts as 60 and one of 300 stays 300.
    const auto own = std::max<std::chrono::seconds>(std::chrono::seconds(c.Interval), base);
    // Half a base interval of slack absorbs ticks that come slightly early. With base 60 and own
    // 300 a device is due from 270 s on, so a tick at 299 s runs it; without the slack it would
    // wait until about 359 s.
    if (it == lastRun.end() || (now - it->second) + base / 2 >= own) {
      lastRun[c.DeviceId] = now;
      due.push_back(c);
    }
  }
  // Forgets devices that are no longer configured. The map cannot grow with old ids, and a device
  // that is added again is due at once.
  std::erase_if(lastRun, [&](const auto& e) { return !present.contains(e.first); });
  return due;
}

// Combines this round's results with older ones of checks that were not due. With A and B
// configured and only B run, the outcome is the new B followed by the old A. Once A is no longer
// configured, its old result drops out.
std::vector<ServiceCheckResult> mergeCheckResults(const std::vector<ServiceCheckResult>& prev,
                                                  const std::vector<ServiceCheckResult>& fresh,
                                                  const std::vector<ServiceCheck>& configured) {
  std::unordered_set<std::string> conf, fresh_keys;
  for (const auto& c : configured) conf.insert(c.Type + "|" + c.Name);
  for (const auto& r : fresh) fresh_keys.insert(r.Type + "|" + r.Name);
  std::vector<ServiceCheckResult> out = fresh;
  for (const auto& r : prev) {
    auto key = r.Type + "|" + r.Name;
    if (!fresh_keys.contains(key) && conf.contains(key)) out.push_back(r);
  }
  return out;
}

namespace {
ModuleOptions completed(ModuleOptions o) {
  // The collector and the disk checks share one probe, so that a hung mount has one call out.
  if (!o.volumes) o.volumes = VolumeProbe::shared();
  if (!o.checks.volumes) o.checks.volumes = o.volumes;
  if (!o.collector.volumes) o.collector.volumes = o.volumes;
  // Built once, here, because rebuildLocked passes opts_.checks to every new checker. Sharing the
  // pointer lets pins learned by one checker hold for the next.
  if (!o.checks.dsm_pins) o.checks.dsm_pins = std::make_shared<DsmPins>(o.dsm_pin_file);
  return o;
}
}  // namespace

// opts_ is completed before the body runs, since rebuildLocked needs the shared probe and the pin
// store. The lock follows the rule that methods ending in Locked are called with mu_ held.
MonitoringModule::MonitoringModule(ModuleOptions opts) : opts_(completed(std::move(opts))) {
  if (!opts_.snmp_dir.empty()) snmpSetPersistentDir(opts_.snmp_dir);
  std::lock_guard lk(mu_);
  setStatusLocked("stopped", "not started");
  rebuildLocked();
}

MonitoringModule::~MonitoringModule() {
  (void)Stop(core::Context());
  // The loops use this and take mu_ on their way out. They are therefore moved out under the lock
  // and collected after it is released; waiting with the lock held could block for good.
  std::vector<Loop> loops;
  {
    std::lock_guard lk(mu_);
    loops = std::move(loops_);
  }
  loops.clear();
  // Runs that ignore their context hold only shared state; give them a moment all the same.
  pool_.wait_for(std::chrono::seconds(2));
}

std::shared_ptr<MonitoringModule> New(ModuleOptions opts) { return std::make_shared<MonitoringModule>(std::move(opts)); }

// Needs mu_. The metrics are emptied on every change of state, and Status() fills them in only
// while the module is running.
void MonitoringModule::setStatusLocked(const char* state, const char* message) {
  status_.State = state;
  status_.Message = message;
  status_.Since = opts_.clock->now();
  status_.Metrics = core::json::object();
}

// Needs mu_. The checker is replaced and not altered, so runs under way keep the one they started
// with. Whatever changes Checks or Devices has to call this, or the loops go on with the old list.
void MonitoringModule::rebuildLocked() {
  std::vector<ServiceCheck> all = config_.Checks;
  all.insert(all.end(), config_.Devices.begin(), config_.Devices.end());
  checker_ = std::make_shared<const ServiceChecker>(std::move(all), opts_.checks);
}

// Checks the new values before they take effect. A null table leaves the settings alone but still
// goes through the interval limits and the rebuild.
core::Status MonitoringModule::applyConfig(const module::ConfigTable& config) {
  std::lock_guard lk(mu_);
  if (!config.is_null()) {
    // Decoding works on a copy that starts from the current settings. If it fails halfway, config_
    // has not been touched.
    MonitoringConfig next = config_;
    if (auto st = from_json(core::ojson(config), next); !st) {
      return core::fail(core::wrap(st.error(), "monitoring: Konfiguration ungueltig"));
    }
    config_ = std::move(next);
  }
  // Zero and negative values count as invalid and become 60, while 1 to 9 are raised to 10. So -1
  // gives 60 and 5 gives 10.
  int got = config_.Interval;
  if (got <= 0) {
    config_.Interval = 60;
    logger::warn("monitoring: ungueltiges Intervall aus der Konfiguration \xE2\x80\x94 Default gesetzt",
                 {{"empfangen", got}, {"gesetzt", 60}});
  } else if (got < 10) {
    config_.Interval = 10;
    logger::warn("monitoring: Intervall zu klein \xE2\x80\x94 angehoben", {{"empfangen", got}, {"gesetzt", 10}});
  }
  rebuildLocked();
  return {};
}

core::Status MonitoringModule::Install(const core::Context&, const module::ConfigTable& config) {
  logger::info("monitoring: installed");
  // Comes before the lock, because applyConfig takes mu_ itself.
  if (auto st = applyConfig(config); !st) return st;
  std::lock_guard lk(mu_);
  // Installing over a running module changes its settings but must not report it as stopped while
  // its loops go on.
  if (status_.State != "running") setStatusLocked("stopped", "installed");
  return {};
}

core::Status MonitoringModule::Configure(const core::Context&, const module::ConfigTable& config) {
  if (auto st = applyConfig(config); !st) return st;
  auto cfg = this->config();
  logger::info("monitoring: configured",
               {{"interval", cfg.Interval}, {"checks", static_cast<int64_t>(cfg.Checks.size())}});
  return {};
}

MonitoringConfig MonitoringModule::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

core::Status MonitoringModule::Start(const core::Context& ctx) {
  // Declared outside the locked block, so that loops from an earlier run are destroyed only after
  // mu_ has been released.
  std::vector<Loop> ended;
  {
    std::lock_guard lk(mu_);
    // A second Start is answered with success and does nothing; otherwise there would be two sets
    // of loops sending the same results.
    if (status_.State == "running") return {};
    ended = takeEndedLoopsLocked();
    collector_ = std::make_shared<const Collector>(opts_.collector);
    rebuildLocked();
    // Derived from the caller's context, so either the caller or Stop can end the loops. Each loop
    // holds its own copy, so loops of an earlier run that are still winding down stay cancelled
    // when a new run begins.
    auto run = core::with_cancel(ctx);
    run_ctx_ = run;
    startLoopLocked("mon-collect", [this, run] { collectLoop(run); });
    startLoopLocked("mon-dsm", [this, run] { dsmUpdateCheckLoop(run); });
    startLoopLocked("mon-websites", [this, run] { websiteCheckLoop(run); });
    setStatusLocked("running", "collecting metrics");
    logger::info("monitoring: started", {{"interval", config_.Interval}});
  }
  return {};
}

// Needs mu_. The flag is shared between the task and its entry in loops_, so takeEndedLoopsLocked
// can tell whether the body has returned without waiting for it.
void MonitoringModule::startLoopLocked(const char* name, std::function<void()> body) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  loops_.push_back({core::Task(name,
                               [body = std::move(body), ended] {
                                 // Sets the flag in a destructor, so it is raised however the body
                                 // is left, by return or by exception.
                                 struct Mark {
                                   std::atomic<bool>& e;
                                   ~Mark() { e = true; }
                                 } mark{*ended};
                                 body();
                               }),
                    ended});
}

// Needs mu_. Hands the finished loops to the caller instead of destroying them here, so the caller
// can do that after unlocking. Loops still at work stay in the list.
std::vector<MonitoringModule::Loop> MonitoringModule::takeEndedLoopsLocked() {
  std::vector<Loop> out;
  for (auto it = loops_.begin(); it != loops_.end();) {
    if (*it->ended) {
      out.push_back(std::move(*it));
      it = loops_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

core::Status MonitoringModule::Stop(const core::Context&) {
  std::vector<Loop> ended;
  {
    std::lock_guard lk(mu_);
    // There is no run context before the first Start or after an earlier Stop, which makes Stop
    // harmless to repeat; the destructor and Uninstall both call it.
    if (run_ctx_) run_ctx_->cancel();
    run_ctx_.reset();
    ended = takeEndedLoopsLocked();
    setStatusLocked("stopped", "stopped");
  }
  logger::info("monitoring: stopped");
  // The loops are not waited for: they end on their own once they see the cancellation, and
  // the module's destructor collects them.
  return {};
}

core::Status MonitoringModule::Uninstall(const core::Context& ctx, bool) {
  (void)Stop(ctx);
  // Taken only after Stop has returned, since Stop locks mu_ itself. The message it set is then
  // replaced.
  std::lock_guard lk(mu_);
  setStatusLocked("stopped", "not installed");
  return {};
}

// Copies the stored state and releases mu_ before it asks the probes and locks the metrics, so it
// does not hold both locks at once.
module::ModuleStatus MonitoringModule::Status() const {
  module::ModuleStatus s;
  {
    std::lock_guard lk(mu_);
    s = status_;
  }
  if (s.State != "running") return s;
  auto hung = opts_.collector.volumes->notAnswering();
  // The collector and the checks normally share one probe and then list the same mounts. The
  // search keeps each of them from being named twice.
  for (const auto& p : opts_.checks.volumes->notAnswering())
    if (std::find(hung.begin(), hung.end(), p) == hung.end()) hung.push_back(p);
  // The first mount brings the introduction and the others a comma, so two of them read "keine
  // Antwort von: /a, /b".
  for (size_t i = 0; i < hung.size(); ++i) s.Message += (i == 0 ? " \xE2\x80\x94 keine Antwort von: " : ", ") + hung[i];
  std::shared_lock lk(metrics_.mu);
  s.Metrics = core::json::object();
  s.Metrics["cpuPercent"] = metrics_.System.CPUPercent;
  s.Metrics["ramPercent"] = metrics_.System.RAMPercent;
  s.Metrics["diskPercent"] = metrics_.System.DiskPercent;
  s.Metrics["lastUpdate"] = wire_time(metrics_.Updated);
  return s;
}

// Reports the stored message alone; the list of mounts that do not answer is added only by
// Status().
module::HealthResult MonitoringModule::HealthCheck(const core::Context&) {
  std::lock_guard lk(mu_);
  return {status_.State == "running", status_.Message};
}

// An empty function takes the sender away. Website checks and DSM reports are then skipped, while
// the collect loop goes on and updates the stored metrics.
void MonitoringModule::SetSendFuncErr(SendFunc f) {
  std::lock_guard lk(mu_);
  sendConfirms_ = static_cast<bool>(f);
  sendFunc_ = std::move(f);
}

// Returns a copy, so the sender is called without mu_ and may itself ask the module for its
// status.
SendFunc MonitoringModule::currentSender() const {
  std::lock_guard lk(mu_);
  return sendFunc_;
}

// Takes everything a round needs under one lock, so that the checks match the checker they are run
// with even if a command replaces both meanwhile.
MonitoringModule::Snapshot MonitoringModule::snapshot() const {
  std::lock_guard lk(mu_);
  Snapshot s;
  s.checker = checker_ ? checker_ : std::make_shared<const ServiceChecker>(std::vector<ServiceCheck>{}, opts_.checks);
  s.checks = s.checker->checks();
  s.interval = config_.Interval;
  // There is no collector before the first Start, yet commands such as test_connection take a
  // snapshot too. They get a temporary one.
  s.collector = collector_ ? collector_ : std::make_shared<const Collector>(opts_.collector);
  return s;
}

std::vector<checkRun> MonitoringModule::runChecks(const core::Context& ctx,
                                                  const std::shared_ptr<const ServiceChecker>& checker,
                                                  const std::vector<ServiceCheck>& checks) {
  if (checks.empty()) return {};
  // The run may outlive this module's cycle (a hung check): it holds only shared state.
  auto inflight = inFlight_;
  auto deadline = opts_.check_deadline;
  // A plain pointer, unlike the shared state around it: the clock has to outlive runs that were
  // abandoned and finish late.
  const core::Clock* clock = opts_.clock;
  std::function<checkRun(const core::Context&, const ServiceCheck&)> run =
      [inflight, checker, deadline, clock](const core::Context& ctx, const ServiceCheck& c) {
        const std::string key = checkKey(c);
        // The reservation belongs to the run and not to the round. After a hang the first round
        // reports the exceeded limit, and later rounds end here until the old run returns.
        if (!inflight->tryReserve(key)) {
          logger::warn("monitoring: Pruefung wird uebersprungen \xE2\x80\x94 vorheriger Lauf haengt noch",
                       {{"pruefung", c.Name}, {"typ", c.Type}, {"geraet", c.DeviceId}});
          return timedOutRun(kStillRunningText, c, *clock);
        }
        // Gives the key back when this run really ends, including by an exception. Releasing it
        // when the watchdog gives up would let hung runs pile up in the pool.
        InFlight::Hold hold{*inflight, key};
        // The deadline asks a check to end and works only if the check watches its context. The
        // watchdog given to runBounded covers those that do not.
        auto cctx = core::with_timeout(ctx, deadline);
        checkRun r{c, {}, {}};
        // Only device checks produce metric points; plain ones go through runCheck, and their
        // metrics stay empty.
        if (c.DeviceId != 0) {
          auto o = checker->RunDeviceCheck(cctx, c);
          r.result = std::move(o.Result);
          r.metrics = std::move(o.Metrics);
        } else {
          r.result = checker->runCheck(cctx, c);
        }
        cctx.cancel();
        return r;
      };
  std::function<checkRun(const ServiceCheck&)> fallback = [clock](const ServiceCheck& c) {
    return timedOutRun(kFallbackText, c, *clock);
  };
  return runBounded(ctx, pool_, checks, kCheckLimit, opts_.check_watchdog, run, fallback);
}

// One round: read the system values, run the checks that are due, store the outcome, then send it.
// lastRun belongs to the calling loop and needs no lock.
void MonitoringModule::collect(const core::Context& ctx, std::map<int64_t, core::SteadyTime>& lastRun) {
  auto snap = snapshot();
  SystemMetrics sys = snap.collector->Collect(ctx);
  auto due = dueDeviceChecks(snap.checks, lastRun, snap.interval, opts_.clock->steady());
  auto runs = runChecks(ctx, snap.checker, due);
  // A stop during the run leaves checks that were cut short. They are dropped here, before they
  // could be stored or sent as failures.
  if (ctx.done()) return;

  std::vector<ServiceCheckResult> results;
  std::vector<DevicePollResultPayload> devices;
  for (auto& r : runs) {
    results.push_back(r.result);
    if (r.check.DeviceId != 0)
      devices.push_back({r.check.DeviceId, r.result.Status, r.result.Message, std::move(r.metrics)});
  }
  {
    // Replaces the three parts under one exclusive lock, so get_metrics cannot see new system
    // values next to old check results.
    std::unique_lock lk(metrics_.mu);
    metrics_.System = sys;
    metrics_.Checks = mergeCheckResults(metrics_.Checks, results, snap.checks);
    metrics_.Updated = opts_.clock->now();
  }
  core::ojson data = core::ojson::object();
  data["system"] = sys;
  // Carries only the checks that ran in this round, whereas the stored list also keeps the last
  // results of the others. A round without any gives an empty array.
  data["checks"] = results.empty() ? core::ojson::array() : core::ojson(results);
  send("metrics", data);
  // Left out when no device was due, which is common when devices have longer intervals than the
  // module.
  if (!devices.empty()) send("device_results", core::ojson(devices));
  logger::debug("monitoring: collected", {{"cpu", pct(sys.CPUPercent)},
                                          {"ram", pct(sys.RAMPercent)},
                                          {"disk", pct(sys.DiskPercent)},
                                          {"checks", static_cast<int64_t>(results.size())},
                                          {"faellig_von", static_cast<int64_t>(snap.checks.size())},
                                          {"device_results", static_cast<int64_t>(devices.size())}});
}

void MonitoringModule::collectLoop(const core::Context& ctx) {
  // Lives as long as the loop, so after a restart every device is due in the first round.
  std::map<int64_t, core::SteadyTime> lastRun;
  // The first round runs right away; the ticker would otherwise delay the first values by a whole
  // interval.
  collect(ctx, lastRun);
  int interval;
  {
    std::lock_guard lk(mu_);
    interval = config_.Interval;
  }
  if (interval < 10) {
    logger::warn("monitoring: Intervall im collectLoop unplausibel \xE2\x80\x94 Default genutzt",
                 {{"empfangen", interval}, {"gesetzt", 60}});
    interval = 60;
  }
  // A period in the options takes precedence over the configured interval. The ticker is built
  // once and keeps its period for the life of this loop.
  core::Ticker ticker(opts_.period.value_or(std::chrono::seconds(interval)));
  while (ticker.wait(ctx)) collect(ctx, lastRun);
}

void MonitoringModule::send(const std::string& type, const core::ojson& data) {
  // Held for the whole delivery, so messages from the three loops go out one at a time and cannot
  // overtake those waiting in the outbox.
  std::lock_guard lk(sendMu_);
  SendFunc f = currentSender();
  // Without a sender the message is dropped and not buffered.
  if (!f) return;
  // Older messages go first. If A waits and cannot be sent, B is queued behind it without an
  // attempt; once the flush succeeds, a new C is sent directly after A and B.
  if (!outbox_.flush(f)) {
    outbox_.add(type, data, opts_.clock->now());
    return;
  }
  if (auto st = f(type, data); !st) {
    outbox_.add(type, data, opts_.clock->now());
    logger::debug("monitoring: Nachricht nicht zugestellt \xE2\x80\x94 gepuffert",
                  {{"typ", type}, {"wartend", static_cast<int64_t>(outbox_.len())}, {"fehler", st.error()}});
  }
}

WebsiteEnv MonitoringModule::websiteEnv() const {
  // The option decides if it is set; otherwise websiteVerifyCertAktiv() is asked again each time
  // an environment is built.
  return WebsiteEnv{opts_.website_verify.value_or(websiteVerifyCertAktiv()), opts_.website_ca_file, opts_.clock};
}

// Runs the websites whose own interval has passed and sends their results as one message. Called
// on every tick of its loop, which mostly sets how finely the intervals are kept.
void MonitoringModule::runDueWebsiteChecks(const core::Context& ctx, std::map<int64_t, core::SteadyTime>& lastRun) {
  std::vector<WebsiteCheckJob> sites;
  {
    std::lock_guard lk(mu_);
    // Leaves before lastRun is touched, so the sites are still due when a sender is set later.
    if (!sendFunc_) return;
    sites = config_.Websites;
  }
  if (sites.empty()) return;
  std::unordered_set<int64_t> present;
  for (const auto& s : sites) present.insert(s.WebsiteId);
  std::erase_if(lastRun, [&](const auto& e) { return !present.contains(e.first); });
  const auto now = opts_.clock->steady();
  std::vector<WebsiteCheckJob> due;
  for (const auto& s : sites) {
    auto it = lastRun.find(s.WebsiteId);
    // An interval under 30 s counts as 30. There is no slack as in dueDeviceChecks: a site with 60
    // s that last ran 59 s ago waits for the next tick.
    auto every = std::chrono::seconds(std::max(s.IntervalSec, 30));
    if (it == lastRun.end() || now - it->second >= every) {
      lastRun[s.WebsiteId] = now;
      due.push_back(s);
    }
  }
  if (due.empty()) return;
  const WebsiteEnv env = websiteEnv();
  // The counterpart of timedOutRun for websites, with status "timeout" and an error code in front
  // of the text. It captures nothing, so abandoned runs can hold a copy.
  auto timed_out = [](const WebsiteCheckJob& job, const char* text) {
    WebsiteCheckResultPayload r;
    r.WebsiteId = job.WebsiteId;
    r.Status = "timeout";
    r.ErrorMessage = std::string("E-AP-21030: ") + text;
    return r;
  };
  // As for checks: a site whose previous run still hangs is not started a second time, so
  // abandoned runs cannot pile up round after round.
  auto inflight = inFlight_;
  std::function<WebsiteCheckResultPayload(const core::Context&, const WebsiteCheckJob&)> run =
      [env, inflight, timed_out](const core::Context& ctx, const WebsiteCheckJob& job) {
        // Checks and websites share one set of reserved keys; the prefix, as in website|7, keeps
        // the two kinds apart.
        const std::string key = "website|" + std::to_string(job.WebsiteId);
        if (!inflight->tryReserve(key)) return timed_out(job, kStillRunningText);
        InFlight::Hold hold{*inflight, key};
        return runWebsiteCheck(core::with_timeout(ctx, websiteJobTimeout(job)), job, env);
      };
  std::function<WebsiteCheckResultPayload(const WebsiteCheckJob&)> fallback = [timed_out](const WebsiteCheckJob& job) {
    return timed_out(job, kFallbackText);
  };
  auto results = runBounded(ctx, pool_, due, kWebsiteLimit, opts_.website_watchdog, run, fallback);
  // After a stop the results may come from runs that were cut short, so they are not sent.
  if (ctx.done() || results.empty()) return;
  send("website_results", core::ojson(results));
  logger::debug("monitoring: website checks reported", {{"count", static_cast<int64_t>(results.size())}});
}

void MonitoringModule::websiteCheckLoop(const core::Context& ctx) {
  std::map<int64_t, core::SteadyTime> lastRun;
  runDueWebsiteChecks(ctx, lastRun);
  core::Ticker ticker(opts_.website_tick);
  while (ticker.wait(ctx)) runDueWebsiteChecks(ctx, lastRun);
}

core::Result<core::ojson> MonitoringModule::HandleCommand(const core::Context& ctx, const module::Command& cmd) {
  // Built on the first call and only read afterwards, so commands may arrive on several threads at
  // once. A new command needs an entry here and a handler with the same signature.
  static const std::unordered_map<std::string, Handler> table = {
      {"run_checks", &MonitoringModule::cmdRunChecks},
      {"get_metrics", &MonitoringModule::cmdGetMetrics},
      {"get_dsm_info", &MonitoringModule::cmdGetDsmInfo},
      {"test_connection", &MonitoringModule::cmdTestConnection},
      {"configure_checks", &MonitoringModule::cmdConfigureChecks},
      {"configure_devices", &MonitoringModule::cmdConfigureDevices},
      {"configure_websites", &MonitoringModule::cmdConfigureWebsites},
      {"trigger_dsm_update", &MonitoringModule::cmdTriggerDsmUpdate},
  };
  auto it = table.find(cmd.Name);
  if (it == table.end()) return core::fail("unknown monitoring command: " + cmd.Name);
  return (this->*(it->second))(ctx, cmd.Params);
}

// Runs every configured check whether due or not and returns the results only to the caller; the
// stored metrics and lastRun stay as they are. A check that the collect loop is running at that
// moment comes back as "unknown", because both use the same reservations.
core::Result<core::ojson> MonitoringModule::cmdRunChecks(const core::Context& ctx, const std::string&) {
  auto snap = snapshot();
  auto runs = runChecks(ctx, snap.checker, snap.checks);
  core::ojson out = core::ojson::array();
  for (const auto& r : runs) out.push_back(r.result);
  return out;
}

core::Result<core::ojson> MonitoringModule::cmdGetMetrics(const core::Context&, const std::string&) {
  // Shared, so several readers can copy at once; only the short write in collect() keeps them
  // waiting.
  std::shared_lock lk(metrics_.mu);
  core::ojson out = core::ojson::object();
  out["system"] = metrics_.System;
  out["checks"] = metrics_.Checks.empty() ? core::ojson::array() : core::ojson(metrics_.Checks);
  out["updated"] = wire_time(metrics_.Updated);
  return out;
}

namespace {
// A check that decodes only in part is still tried, as far as it goes.
ServiceCheck decode_check(const std::string& params) {
  ServiceCheck c;
  // With unreadable JSON the check stays at its defaults. For get_dsm_info this means the caller
  // sees a failed login and no parse error.
  if (auto j = core::parse_ojson(params)) (void)from_json(*j, c);
  return c;
}
}  // namespace

core::Result<core::ojson> MonitoringModule::cmdGetDsmInfo(const core::Context& ctx, const std::string& params) {
  auto info = GetDsmInfo(ctx, decode_check(params), dsmEnv());
  if (!info) return core::fail(info.error());
  return core::ojson(*info);
}

core::Result<core::ojson> MonitoringModule::cmdTriggerDsmUpdate(const core::Context& ctx, const std::string& params) {
  auto msg = TriggerDSMUpdate(ctx, decode_check(params), dsmEnv());
  if (!msg) return core::fail(msg.error());
  core::ojson out = core::ojson::object();
  out["message"] = *msg;
  return out;
}

// Asks the DSM devices one after the other and sends a report for each that answers.
void MonitoringModule::runDsmUpdateChecks(const core::Context& ctx) {
  std::vector<ServiceCheck> devices;
  {
    std::lock_guard lk(mu_);
    if (!sendFunc_) return;
    // Copied so that the slow network calls below run without mu_, and a configure command need
    // not wait for them.
    devices = config_.Devices;
  }
  const DsmEnv env = dsmEnv();
  for (const auto& d : devices) {
    if (ctx.done()) return;
    if (d.Type != "synology_dsm" || d.DeviceId == 0) continue;
    // Each device gets 60 s of its own, so a slow one does not use up the time of those after it.
    // A failure is logged, and the loop goes on with the next device.
    auto info = GetDsmInfo(core::with_timeout(ctx, std::chrono::seconds(60)), d, env);
    if (!info) {
      logger::debug("dsm-update-check: failed", {{"device", d.Name}, {"error", info.error()}});
      continue;
    }
    core::ojson data = core::ojson::object();
    data["deviceId"] = d.DeviceId;
    data["version"] = info->Version;
    data["updateAvailable"] = info->UpdateAvailable;
    data["updateVersion"] = info->UpdateVersion;
    send("dsm_info_report", data);
  }
}

void MonitoringModule::dsmUpdateCheckLoop(const core::Context& ctx) {
  // A wait that was cut short by cancellation ends the loop before any device is contacted.
  if (!ctx.wait_for(opts_.dsm_report_delay)) return;
  runDsmUpdateChecks(ctx);
  core::Ticker ticker(opts_.dsm_report_period);
  while (ticker.wait(ctx)) runDsmUpdateChecks(ctx);
}

// The check comes entirely from the parameters and need not be configured. It runs on the calling
// thread without a reservation, so it can overlap a scheduled check of the same device; its own
// limit is 60 s.
core::Result<core::ojson> MonitoringModule::cmdTestConnection(const core::Context& ctx, const std::string& params) {
  ServiceCheck c = decode_check(params);
  auto snap = snapshot();
  auto outcome = snap.checker->RunDeviceCheck(core::with_timeout(ctx, std::chrono::seconds(60)), c);
  return core::ojson(outcome);
}

core::Result<core::ojson> MonitoringModule::cmdConfigureChecks(const core::Context&, const std::string& params) {
  auto list = decode_list<ServiceCheck>(params, "checks");
  if (!list) return core::fail(list.error());
  // Read before the list is moved into config_, after which its size can no longer be relied on.
  size_t n = list->size();
  std::lock_guard lk(mu_);
  config_.Checks = std::move(*list);
  rebuildLocked();
  return count_answer("checks updated", n);
}

core::Result<core::ojson> MonitoringModule::cmdConfigureDevices(const core::Context&, const std::string& params) {
  auto jobs = decode_list<DevicePollJob>(params, "devices");
  if (!jobs) return core::fail(jobs.error());
  std::vector<ServiceCheck> devices;
  // Poll jobs are turned into checks before the lock is taken, so the loops are held up only for
  // the swap and the rebuild.
  for (const auto& job : *jobs) devices.push_back(DevicePollJobToServiceCheck(job));
  {
    std::lock_guard lk(mu_);
    config_.Devices = std::move(devices);
    rebuildLocked();
  }
  logger::info("monitoring: devices configured", {{"count", static_cast<int64_t>(jobs->size())}});
  return count_answer("devices updated", jobs->size());
}

core::Result<core::ojson> MonitoringModule::cmdConfigureWebsites(const core::Context&, const std::string& params) {
  auto sites = decode_list<WebsiteCheckJob>(params, "websites");
  if (!sites) return core::fail(sites.error());
  size_t n = sites->size();
  {
    std::lock_guard lk(mu_);
    // No rebuild is needed: websites are not part of the checker, and runDueWebsiteChecks copies
    // this list anew on each tick.
    config_.Websites = std::move(*sites);
  }
  logger::info("monitoring: websites configured", {{"count", static_cast<int64_t>(n)}});
  return count_answer("websites updated", n);
}

}  // namespace tlx::modules::monitoring

/*
 * Exercises the monitoring module through its commands, its lifecycle and its engine calls, with
 * checks that hang, throw or meet a mount that does not answer. A Sink takes the platform's place:
 * the module sends into it, it records what arrives, and its condition variable lets a test wait
 * for a message. A Gate replaces the process runner behind the ping check, so that the test
 * decides when a check ends; GatedModule ties one to a module with short time limits. Both hand
 * out functions that capture their address, so they must outlive the sends and runs that use them.
 * The FUSE test starts this same binary again, inside a mount namespace of its own.
 */
#include "modules/monitoring/monitoring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <future>

#include "core/file.h"
#include "core/process.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"

namespace tlx::modules::monitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// Records what the module sends; fails while "down".
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, core::ojson>> got;
  // Atomic because the send function reads it before taking the lock, possibly on one of the
  // module's loop threads.
  std::atomic<bool> down{false};
  SendFunc fn() {
    return [this](const std::string& type, const core::ojson& data) -> core::Status {
      // A refused message is not recorded, so got holds delivered messages only, in the order of
      // their delivery.
      if (down) return core::fail("not connected");
      std::lock_guard lk(mu);
      got.emplace_back(type, data);
      cv.notify_all();
      return {};
    };
  }
  // Takes mu, which is not recursive: a test that holds the lock to walk through got must let it
  // go before it calls this.
  size_t count(const std::string& type) {
    std::lock_guard lk(mu);
    return std::count_if(got.begin(), got.end(), [&](auto& m) { return m.first == type; });
  }
  // n counts from the start of the recording, not from this call: messages that already arrived
  // satisfy the wait at once. False means that the time ran out.
  bool wait_for(const std::string& type, size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] {
      return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](auto& m) { return m.first == type; })) >= n;
    });
  }
};

// A ping program that blocks, ignoring its context, until released; it counts how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // started and peak only grow. running falls when a run gets through the gate, so while the gate
  // is shut all three count the runs waiting in it.
  int running = 0, peak = 0, started = 0;
  bool throw_instead = false;
  CheckEnv env() {
    CheckEnv e;
    e.run_process = [this](const core::Context&, const core::ProcessSpec&) -> core::Result<core::ProcessResult> {
      std::unique_lock lk(mu);
      // Thrown before any counter changes; unwinding releases the lock, so a throwing run leaves
      // no trace in the gate.
      if (throw_instead) throw std::runtime_error("kaputt");
      ++started;
      peak = std::max(peak, ++running);
      cv.notify_all();
      // There is no timeout and the context is not looked at, so neither a deadline nor a cancel
      // ends this wait; only release() does. Waiting gives up mu, which lets other runs enter and
      // be counted.
      cv.wait(lk, [&] { return open; });
      --running;
      // Exit code 0 with one reply received: once the gate is open, the ping check reads this as
      // "ok".
      return core::ProcessResult{0, 0, "1 received, time=1 ms", "", false, false};
    };
    return e;
  }
  // The gate stays open from here on, so runs that start later pass straight through.
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Gives up after 10 s with false, so a runner that starts too few checks fails the test instead
  // of hanging it.
  bool wait_started(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return started >= n; });
  }
};

// Device 0 makes a plain service check. Any other id makes a device check, with its own in-flight
// key even under the same name and with a schedule of its own.
ServiceCheck ping(const std::string& name, int64_t device = 0) {
  return ServiceCheck{.Type = "ping", .Name = name, .Host = "127.0.0.1", .DeviceId = device};
}

module::Command cmd(const std::string& name, const std::string& params = "") { return {name, params}; }

// A positive interval below 10 is raised to 10 (5 becomes 10), while zero or a negative one is
// replaced by the default of 60 (-1 becomes 60). 10 itself passes unchanged. The two cases log
// different warnings, each with the received and the applied value.
TEST(Monitoring, ConfigurationBoundsAndMerging) {
  testsupport::LogCapture logs;
  MonitoringModule m;
  core::Context ctx;
  struct Case {
    int in, out;
    const char* warning;
  } cases[] = {{5, 10, "monitoring: Intervall zu klein \xE2\x80\x94 angehoben"},
               {-1, 60, "monitoring: ungueltiges Intervall aus der Konfiguration \xE2\x80\x94 Default gesetzt"},
               {0, 60, "monitoring: ungueltiges Intervall aus der Konfiguration \xE2\x80\x94 Default gesetzt"},
               {10, 10, nullptr},
               {3600, 3600, nullptr}};
  for (const auto& c : cases) {
    // Without this, the second of the two cases that share a warning text could find the line
    // logged by the first.
    logs->clear();
    ASSERT_TRUE(m.Configure(ctx, core::json{{"interval", c.in}}));
    EXPECT_EQ(m.config().Interval, c.out);
    if (c.warning) {
      EXPECT_EQ(logs.attr(c.warning, "empfangen"), std::to_string(c.in));
      EXPECT_EQ(logs.attr(c.warning, "gesetzt"), std::to_string(c.out));
    }
  }
  ASSERT_TRUE(m.Configure(ctx, core::json::parse(R"({"checks":[{"type":"tcp","name":"a"}]})")));
  // This table names only websites. The checks set one line earlier must survive, because a key
  // that is absent leaves its part of the configuration alone.
  ASSERT_TRUE(m.Configure(ctx, core::json::parse(R"({"websites":[{"websiteId":1,"url":"http://127.0.0.1/"}]})")));
  EXPECT_EQ(m.config().Checks.size(), 1u);
  EXPECT_EQ(m.config().Websites.size(), 1u);
  // A value of the wrong type fails the call with the key named in the error, and the list already
  // held stays in force.
  auto st = m.Configure(ctx, core::json::parse(R"({"checks":"nope"})"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("monitoring: Konfiguration ungueltig: checks: "));
  EXPECT_EQ(m.config().Checks.size(), 1u);
  ASSERT_TRUE(m.Install(ctx, nullptr));
  EXPECT_EQ(m.Status().State, "stopped");
  EXPECT_EQ(m.Status().Message, "installed");
}

// The rows run in order on one module and build on each other. The "null" row empties the check
// list, the two malformed configure_checks rows after it change nothing, and the device row adds
// the one entry that run_checks finds at the end.
TEST(Monitoring, CommandTable) {
  MonitoringModule m;
  core::Context ctx;
  struct Case {
    module::Command c;
    std::string result;  // "!" prefix: the error text
  } cases[] = {
      {cmd("run_checks"), "[]"},
      {cmd("configure_checks", R"([{"type":"tcp","name":"a"},{"type":"disk","name":"b"},{"type":"x","name":"c"}])"),
       R"({"status":"checks updated","count":"3"})"},
      {cmd("configure_checks", "null"), R"({"status":"checks updated","count":"0"})"},
      {cmd("configure_checks", R"({"type":"tcp"})"), "!parse checks config: expected a JSON array, got object"},
      {cmd("configure_checks", ""), "!parse checks config: invalid JSON"},
      {cmd("configure_devices", R"([{"deviceId":1,"pollingMethod":"both","ipAddress":"127.0.0.1"}])"),
       R"({"status":"devices updated","count":"1"})"},
      {cmd("configure_websites", R"([{"websiteId":1,"url":"http://127.0.0.1/"},{"websiteId":2}])"),
       R"({"status":"websites updated","count":"2"})"},
      {cmd("configure_websites", "[1]"), "!parse websites config: entry 0: expected a JSON object, got number"},
      {cmd("get_dsm_info", "{}"), "!E-AP-21015: DSM login failed: "},
      {cmd("trigger_dsm_update", "{}"), "!E-AP-21015: DSM login failed: "},
      {cmd("Run_checks"), "!unknown monitoring command: Run_checks"},
      {cmd("test_connection", R"({"type":"tcp","host":"","port":22})"), "{\"result\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c.Name + " " + c.c.Params);
    auto r = m.HandleCommand(ctx, c.c);
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r);
      // Only the start is compared, so a row can leave out a tail that depends on the host, such
      // as the reason a login failed or the details of a connection test.
      EXPECT_THAT(r.error().text(), StartsWith(c.result.substr(1)));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_THAT(core::dump(*r), StartsWith(c.result));
    }
  }
  // The device became an snmp check behind the configured checks (none left).
  auto run = m.HandleCommand(ctx, cmd("run_checks"));
  ASSERT_TRUE(run);
  // The polling method "both" yields one check, not one for each method.
  ASSERT_EQ(run->size(), 1u);
  EXPECT_EQ((*run)[0]["type"], "snmp");
}

TEST(Monitoring, RunChecksAnswersAllFiveKindsAtOnce) {
  testsupport::TestServer web;
  web.on("/", testsupport::Reply{200, {}, "ok", 0ms});
  testsupport::LoopbackListener listener;
  MonitoringModule m;
  core::Context ctx;
  // Web address and port are put in at run time, since both servers choose theirs when they start.
  // The process check looks for this test binary by name, so renaming the binary means changing
  // the name here too.
  std::string params = R"([{"type":"http","name":"web","url":")" + web.url("/") +
                       R"("},{"type":"tcp","name":"port","host":"127.0.0.1","port":)" +
                       std::to_string(listener.port()) +
                       R"(},{"type":"process","name":"self","processName":"modules_monitoring_test"},)"
                       R"({"type":"ping","name":"lo","host":"127.0.0.1","timeout":2},{"type":"disk","name":"root","threshold":100}])";
  ASSERT_TRUE(m.HandleCommand(ctx, cmd("configure_checks", params)));
  auto r = m.HandleCommand(ctx, cmd("run_checks"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 5u);
  std::vector<std::string> names, statuses;
  for (auto& x : *r) {
    names.push_back(x["name"]);
    // The root disk warns from 90 % of its threshold of 100: that says how full the host is.
    std::string status = x["status"];
    statuses.push_back(x["name"] == "root" && status == "warning" ? "ok" : status);
  }
  // The answers come back in the order of the configuration, although the checks run at the same
  // time and finish in any order.
  EXPECT_EQ(names, (std::vector<std::string>{"web", "port", "self", "lo", "root"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok"})) << core::dump(*r);
}

// A module whose ping checks hang on a gate, ignoring their context.
struct GatedModule {
  GatedModule(std::chrono::milliseconds deadline, std::chrono::milliseconds watchdog) {
    ModuleOptions o;
    o.checks = gate.env();
    o.check_deadline = deadline;
    o.check_watchdog = watchdog;
    m = std::make_unique<MonitoringModule>(o);
    // The checker gets an empty list because runChecks receives the checks to run as an argument;
    // the checker only contributes the environment with the gate in it.
    checker = std::make_shared<const ServiceChecker>(std::vector<ServiceCheck>{}, o.checks);
  }
  std::vector<ServiceCheck> pings(const std::string& prefix, int n) const {
    std::vector<ServiceCheck> out;
    for (int i = 0; i < n; ++i) out.push_back(ping(prefix + std::to_string(i)));
    return out;
  }
  // Declared before the module and so destroyed after it: the module's environment holds a pointer
  // to this gate.
  Gate gate;
  std::unique_ptr<MonitoringModule> m;
  std::shared_ptr<const ServiceChecker> checker;
};

// Ten checks meet eight places. The gate ignores the 100 ms deadline, so the 400 ms watchdog has
// to end every wait: eight checks are given up after about 400 ms, the last two start then and are
// given up about 400 ms later.
TEST(Monitoring, RunnerBoundOrderWatchdogAndInFlightGuard) {
  GatedModule g(100ms, 400ms);
  auto& gate = g.gate;
  auto& m = *g.m;
  auto& checker = g.checker;
  auto ten = g.pings("p", 10);
  core::Context ctx;

  std::vector<checkRun> first;
  std::thread t([&] { first = m.runChecks(ctx, checker, ten); });
  ASSERT_TRUE(gate.wait_started(8));
  // Long enough for a ninth run to show up if the bound did not hold, and well short of the 400 ms
  // after which the watchdog frees places.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(gate.mu);
    EXPECT_EQ(gate.started, 8);  // the other two wait for a place, not for a thread
  }
  t.join();  // the watchdog gives up on the eight, then on the two that followed
  ASSERT_EQ(first.size(), 10u);
  // Results stand at the index of their check, whatever the order in which the runs started or
  // were given up.
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].check.Name, "p" + std::to_string(i));
    EXPECT_EQ(first[i].result.Status, "unknown");
    EXPECT_EQ(first[i].result.Message, "Pruefung hat die Zeitgrenze des Agents ueberschritten");
  }
  {
    std::lock_guard lk(gate.mu);  // the abandoned runs still hold the gate
    EXPECT_EQ(gate.peak, 10);     // abandoned runs keep running; the places were given back
  }

  // Still hanging: not started again, whether from a cycle or from run_checks.
  testsupport::LogCapture logs;
  // The first p3 still sits in the gate, so its key is taken and it is skipped at once. The second
  // has device 5 and takes a full turn through the watchdog.
  auto again = m.runChecks(ctx, checker, {ping("p3"), ping("p3", 5)});
  EXPECT_EQ(again[0].result.Message, "vorheriger Pruefungslauf haengt noch \xE2\x80\x94 uebersprungen");
  EXPECT_EQ(logs.attr("monitoring: Pruefung wird uebersprungen \xE2\x80\x94 vorheriger Lauf haengt noch", "pruefung"),
            "p3");
  EXPECT_EQ(again[1].result.Status, "unknown");  // another device id: another key, it ran (and hung)
  EXPECT_EQ(again[1].result.Message, "Pruefung hat die Zeitgrenze des Agents ueberschritten");
  {
    std::lock_guard lk(gate.mu);
    // Ten runs from the first call plus the one for device 5; the skipped p3 added none.
    EXPECT_EQ(gate.started, 11);
  }

  gate.release();
  // A run keeps its key until it really ends, not until the watchdog gives up on it. p3 can
  // therefore run again only after the pool has emptied.
  ASSERT_TRUE(m.pool().wait_for(10s));
  auto after = m.runChecks(ctx, checker, {ping("p3")});
  EXPECT_EQ(after[0].result.Status, "ok") << after[0].result.Message;
}

TEST(Monitoring, WatchdogKeepsWorkingHoweverManyChecksHang) {
  // More hanging checks than any fixed pool of workers would hold.
  GatedModule g(50ms, 100ms);
  auto& gate = g.gate;
  auto& m = *g.m;
  auto many = g.pings("h", 70);
  core::Context ctx;
  auto run_in_background = [&] {
    // On a thread of its own, so that the test can bound its wait. The future from std::async
    // blocks in its destructor until the call has ended, which is why the failing path must open
    // the gate before it leaves.
    return std::async(std::launch::async, [&] { return m.runChecks(ctx, g.checker, many); });
  };
  auto first = run_in_background();
  if (first.wait_for(60s) != std::future_status::ready) {
    gate.release();  // lets the stuck call end so that the test can
    FAIL() << "runChecks still waiting; runs started " << gate.started;
  }
  for (const auto& r : first.get()) EXPECT_EQ(r.result.Message, "Pruefung hat die Zeitgrenze des Agents ueberschritten");
  // The next cycle skips every one that still hangs at once instead of waiting for a thread. On a
  // busy machine the watchdog may have given up on some before they started: those start now,
  // once. No check ever has two runs.
  int started_first = 0;
  {
    std::lock_guard lk(gate.mu);
    started_first = gate.started;
  }
  auto second = run_in_background();
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  // If 66 runs had reached the gate in the first cycle, at least 66 checks must be skipped now and
  // at most four may still start.
  int skipped = 0;
  for (const auto& r : second.get()) {
    if (r.result.Message == "vorheriger Pruefungslauf haengt noch \xE2\x80\x94 uebersprungen") {
      ++skipped;
    } else {
      EXPECT_EQ(r.result.Message, "Pruefung hat die Zeitgrenze des Agents ueberschritten");
    }
  }
  EXPECT_GE(skipped, started_first);  // a run may have taken its place before it reached the gate
  {
    std::lock_guard lk(gate.mu);
    // Counted over both cycles: with 70 different checks, a second run of any of them would push
    // this above 70.
    EXPECT_EQ(gate.started, 70);
  }
  gate.release();
  ASSERT_TRUE(m.pool().wait_for(10s));
}

// What a module with a mount that never answers must still do; the mount is hung by the
// caller (a test seam or a real FUSE mount).
void expect_alive_with_hung_mount(const std::string& hung, ModuleOptions o) {
  using steady = std::chrono::steady_clock;
  // Replaces the collection period, which through the configuration could not go below 10 s.
  o.period = 200ms;
  MonitoringModule m(o);
  core::Context ctx;
  ASSERT_TRUE(m.HandleCommand(
      ctx, cmd("configure_checks", core::dump(core::ojson::array({core::ojson{{"type", "disk"}, {"name", "hung"},
                                                                           {"mountpoint", hung}}})))));
  // Declared after the module and so destroyed before it: the Stop below has to end the loops
  // before this function returns.
  Sink sink;
  m.SetSendFuncErr(sink.fn());
  ASSERT_TRUE(m.Start(ctx));
  // At a 0.2 s period, cycles keep coming although every one of them meets the hung mount.
  ASSERT_TRUE(sink.wait_for("metrics", 5, 30s));
  {
    std::lock_guard lk(sink.mu);
    // No device or website is configured and the first DSM report is minutes away, so the newest
    // message is a metrics one.
    const auto& last = sink.got.back().second;
    for (const auto& mount : last["system"].value("diskMounts", core::ojson::array()))
      EXPECT_NE(mount["mountpoint"], hung);
    EXPECT_GT(last["system"]["diskTotal"].get<uint64_t>(), 0u);  // the root volume still answered
    // The hung mount still gets an answer in each cycle, "unknown" with the reason, rather than
    // dropping out of the list.
    ASSERT_EQ(last["checks"].size(), 1u);
    EXPECT_EQ(last["checks"][0]["status"], "unknown");
    EXPECT_THAT(last["checks"][0]["message"].get<std::string>(),
                StartsWith("cannot read disk: statvfs " + hung + ": Dateisystem antwortet nicht"));
  }
  EXPECT_EQ(m.Status().State, "running");
  EXPECT_THAT(m.Status().Message, StartsWith("collecting metrics \xE2\x80\x94 keine Antwort von: "));
  EXPECT_THAT(m.Status().Message, HasSubstr(hung));
  const auto before = steady::now();
  ASSERT_TRUE(m.Stop(ctx));
  // The mount is still hung here, so Stop must not wait for the stuck call to return.
  EXPECT_LT(steady::now() - before, 4s);
}

TEST(Monitoring, AHungMountNeitherStallsNorSilencesTheModule) {
  auto proc = std::filesystem::temp_directory_path() / ("tlx-mon-hungproc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(proc);
  // The collector reads this mount table instead of the host's: a root that answers, and an NFS
  // mount on which the probe below blocks.
  ASSERT_TRUE(core::write_file((proc / "mounts").string(), "/dev/root / ext4 rw 0 0\nsrv:/x /mnt/nfs nfs4 rw 0 0\n", 0644));
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  ModuleOptions o;
  o.collector.proc_root = proc.string();
  // The same probe serves the collector and the disk check. After 300 ms it reports a path as not
  // answering, while the call itself goes on waiting until the test releases it.
  o.volumes = std::make_shared<const VolumeProbe>(
      [&](const std::string& path) -> core::Result<DiskUsage> {
        if (path == "/mnt/nfs") {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return released; });
        }
        return DiskUsage{1000, 100, 900, 10};
      },
      300ms);
  expect_alive_with_hung_mount("/mnt/nfs", o);
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // Up to 10 s for the stuck call to come back. It uses mu, cv and released, which live in this
  // function, so the test must not return while the call is still inside.
  for (int i = 0; i < 500 && !o.volumes->notAnswering().empty(); ++i) std::this_thread::sleep_for(20ms);
  std::filesystem::remove_all(proc);
}

// The same against a real FUSE mount whose daemon never answers (nobody reads /dev/fuse), in a
// mount namespace of its own so that nothing else on the machine can meet it.
TEST(MonitoringFuse, DISABLED_InsideItsOwnMountNamespace) {
  // The variable is set by HungFuseMount. Running the disabled tests by hand therefore does not
  // mount anything in the machine's own namespace.
  if (std::getenv("TLX_MON_FUSE_NAMESPACE") == nullptr) GTEST_SKIP() << "runs only inside HungFuseMount's namespace";
  auto mnt = std::filesystem::temp_directory_path() / ("tlx-mon-fuse-" + std::to_string(::getpid()));
  std::filesystem::create_directories(mnt);
  struct Fuse {
    // The initialiser applies although the object is built with only its path given, so the device
    // is already open when the mount options are put together.
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    std::string at;
    bool mounted = false;
    // Closing the device aborts the connection: the call stuck in the kernel returns.
    ~Fuse() {
      if (fd >= 0) ::close(fd);
      // A lazy unmount takes the mount out of the tree even if something still uses it, so that
      // the directory can be removed afterwards.
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
      std::error_code ec;
      std::filesystem::remove(at, ec);
    }
  } fuse{.at = mnt.string()};
  ASSERT_GE(fuse.fd, 0) << std::strerror(errno);
  // The fd option ties the mount to the open device. No one reads requests from it, so a call that
  // needs the daemon's answer blocks in the kernel.
  const std::string opts = "fd=" + std::to_string(fuse.fd) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("tlxhang", fuse.at.c_str(), "fuse.tlxhang", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    // EPERM and ENODEV mean that this environment does not allow or does not know FUSE mounts. Any
    // other error fails the test.
    if (errno == EPERM || errno == ENODEV) GTEST_SKIP() << "no FUSE mounts here: " << std::strerror(errno);
    FAIL() << "mount: " << std::strerror(errno);
  }
  // Set only after the mount succeeded, so the destructor does not try to unmount after a skip or
  // a failure.
  fuse.mounted = true;

  auto probe = std::make_shared<const VolumeProbe>(diskUsage, 500ms);
  auto started = std::chrono::steady_clock::now();
  // A single collection first, without the module around it: it must come back within 8 s despite
  // the hung mount and still report the volumes that answer.
  auto sys = Collector({.volumes = probe}).Collect(core::Context());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_GT(sys.DiskTotal, 0u);
  ModuleOptions o;
  o.volumes = probe;
  expect_alive_with_hung_mount(fuse.at, o);

  ::close(fuse.fd);
  // Keeps the destructor from closing the number a second time, when it could already belong to
  // another open file.
  fuse.fd = -1;
  for (int i = 0; i < 500 && !probe->notAnswering().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(probe->notAnswering().empty());
}

TEST(MonitoringFuse, HungFuseMount) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  const std::string unshare = core::find_in_path("unshare");
  if (unshare.empty()) GTEST_SKIP() << "no unshare";
  core::ProcessSpec p;
  // Private propagation keeps the mount from spreading back to the host. The child needs both
  // gtest flags: one admits a DISABLED_ test, the other selects that one alone.
  p.argv = {unshare, "--mount", "--propagation", "private", "--", core::executable_path(),
            "--gtest_also_run_disabled_tests", "--gtest_filter=MonitoringFuse.DISABLED_InsideItsOwnMountNamespace"};
  p.env_add = {{"TLX_MON_FUSE_NAMESPACE", "1"}};
  p.timeout = 180s;
  auto r = core::run_process(core::Context(), p);
  ASSERT_TRUE(r) << r.error().text();
  if (r->exit_code != 0 && r->err.find("unshare failed") != std::string::npos) GTEST_SKIP() << r->err;
  // A skipped test also ends with exit code 0, so the skip has to be read from the output and
  // passed on before the checks for success.
  if (r->out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << r->out;
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  // Exit code 0 alone would also fit a filter that matches nothing, for instance after a rename.
  // This line shows that one test really ran and passed.
  EXPECT_THAT(r->out, HasSubstr("[  PASSED  ] 1 test."));
}

TEST(Monitoring, ThrowingCheckAndCancelledCycle) {
  Gate gate;
  gate.throw_instead = true;
  ModuleOptions o;
  o.checks = gate.env();
  MonitoringModule m(o);
  auto checker = std::make_shared<const ServiceChecker>(std::vector<ServiceCheck>{}, o.checks);
  testsupport::LogCapture logs;
  core::Context ctx;
  auto r = m.runChecks(ctx, checker, {ping("boom"), ServiceCheck{.Type = "disk", .Name = "d"}});
  // A check that throws is reported with the same message as one that ran out of time; what was
  // thrown appears only in the log. The disk check beside it still gets its result.
  EXPECT_EQ(r[0].result.Message, "Pruefung hat die Zeitgrenze des Agents ueberschritten");
  EXPECT_NE(r[1].result.Status, "");
  EXPECT_EQ(logs.attr("monitoring: Panik in einer Einzelpruefung abgefangen \xE2\x80\x94 Sammellauf laeuft weiter",
                      "panik"),
            "kaputt");
  // Where it was caught: frames of the task that ran it.
  auto stack = logs.attr("monitoring: Panik in einer Einzelpruefung abgefangen \xE2\x80\x94 Sammellauf laeuft weiter",
                         "stack");
  EXPECT_NE(stack, "(not available)");
  EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 3) << stack;
  // The key was given back: the check runs again.
  EXPECT_EQ(m.runChecks(ctx, checker, {ping("boom")})[0].result.Message,
            "Pruefung hat die Zeitgrenze des Agents ueberschritten");

  // A cancelled cycle stores and sends nothing.
  Sink sink;
  m.SetSendFuncErr(sink.fn());
  core::Context cancelled;
  cancelled.cancel();
  std::map<int64_t, core::SteadyTime> last;
  m.collect(cancelled, last);
  EXPECT_EQ(sink.count("metrics"), 0u);
  auto metrics = m.HandleCommand(ctx, cmd("get_metrics"));
  // The zero time means that nothing was stored: not by the cancelled collect, and not by the
  // runChecks calls above, which only return their results.
  EXPECT_EQ((*metrics)["updated"], "0001-01-01T00:00:00Z");
}

// Of 300 messages sent while the sink is down, the outbox keeps the newest 250, numbers 50 to 299,
// and counts 50 as dropped. The next send that gets through empties it first and then delivers its
// own message.
TEST(Monitoring, OutboxHoldsTheNewest250InOrder) {
  core::ManualClock clock;
  ModuleOptions o;
  o.clock = &clock;
  MonitoringModule m(o);
  m.send("metrics", core::ojson{{"n", -1}});  // nothing wired: dropped, not held
  EXPECT_EQ(m.outboxLen(), 0u);

  Sink sink;
  m.SetSendFuncErr(sink.fn());
  sink.down = true;
  for (int i = 0; i < 300; ++i) m.send("metrics", core::ojson{{"n", i}});
  EXPECT_EQ(m.outboxLen(), 250u);
  EXPECT_EQ(m.outboxDropped(), 50u);
  sink.down = false;
  // Coming back up delivers nothing by itself; it is this send that triggers the flush. Its
  // different type shows that one queue keeps the order across types.
  m.send("device_results", core::ojson{{"n", 300}});
  EXPECT_EQ(m.outboxLen(), 0u);
  // 250 held messages plus the new one. got can be read without the lock because no loop is
  // running and send delivered on this thread.
  ASSERT_EQ(sink.got.size(), 251u);
  // Index 0 holds number 50 and index 250 holds number 300, so nothing was lost, doubled or
  // reordered after the drop.
  for (size_t i = 0; i < sink.got.size(); ++i) EXPECT_EQ(sink.got[i].second["n"], static_cast<int>(i) + 50);
  EXPECT_EQ(sink.got.back().first, "device_results");

  // Below the bound nothing is lost.
  sink.got.clear();
  sink.down = true;
  for (int i = 0; i < 5; ++i) m.send("metrics", core::ojson{{"n", i}});
  sink.down = false;
  m.send("metrics", core::ojson{{"n", 5}});
  ASSERT_EQ(sink.got.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sink.got[i].second["n"], i);
}

TEST(Monitoring, DueDevicesAndMergedResults) {
  core::SteadyTime t0{std::chrono::hours(1)};
  std::map<int64_t, core::SteadyTime> last;
  std::vector<ServiceCheck> checks{ping("svc"), ping("slow", 1), ping("fast", 2)};
  // The slow device asks for 300 s. The fast one has 0 and so falls back to the cycle's 60 s.
  checks[1].Interval = 300;
  checks[2].Interval = 0;
  auto names = [](const std::vector<ServiceCheck>& v) {
    std::string s;
    for (auto& c : v) s += c.Name + " ";
    return s;
  };
  EXPECT_EQ(names(dueDeviceChecks(checks, last, 60, t0)), "svc slow fast ");
  EXPECT_EQ(names(dueDeviceChecks(checks, last, 60, t0 + 60s)), "svc fast ");
  EXPECT_EQ(names(dueDeviceChecks(checks, last, 60, t0 + 240s)), "svc fast ");  // 240 + 30 < 300
  // 270 s plus half a cycle, 30 s, reaches the 300 s, so the slow device is due one half cycle
  // early instead of one cycle late.
  EXPECT_EQ(names(dueDeviceChecks(checks, last, 60, t0 + 270s)), "svc slow fast ");
  checks.pop_back();
  // Called for its effect on the table: device 2 is no longer configured, so its last run must be
  // forgotten.
  dueDeviceChecks(checks, last, 60, t0 + 300s);
  EXPECT_FALSE(last.contains(2));

  auto res = [](const char* name, const char* status) { return ServiceCheckResult{name, "ping", status, "", 0, {}}; };
  // The fresh svc result replaces the old one, slow keeps its previous result because it did not
  // run this time, and gone disappears because it is not among the configured checks.
  auto merged = mergeCheckResults({res("svc", "ok"), res("slow", "critical"), res("gone", "ok")},
                                  {res("svc", "warning")}, checks);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Status, "warning");
  EXPECT_EQ(merged[1].Name, "slow");
}

TEST(Monitoring, LifecycleSendsMetricsDevicesAndWebsites) {
  testsupport::TestServer web;
  web.on("/", testsupport::Reply{200, {}, "hallo welt", 0ms});
  ModuleOptions o;
  // Shortens the cycle only. Device and website schedules keep their own intervals, which is what
  // the counts further down rely on.
  o.period = 50ms;
  o.website_tick = 50ms;
  MonitoringModule m(o);
  core::Context ctx;
  EXPECT_TRUE(m.Status().Metrics.empty());
  ASSERT_TRUE(m.HandleCommand(ctx, cmd("configure_checks", R"([{"type":"disk","name":"root"}])")));
  ASSERT_TRUE(m.HandleCommand(ctx, cmd("configure_devices", R"([{"deviceId":4,"pollingMethod":"ping","ipAddress":"127.0.0.1"}])")));
  ASSERT_TRUE(m.HandleCommand(
      ctx, cmd("configure_websites", R"([{"websiteId":8,"url":")" + web.url("/") + R"(","keywordMatch":"welt"}])")));
  // Nothing wired: no website is checked, and its schedule stays untouched.
  std::map<int64_t, core::SteadyTime> sites;
  m.runDueWebsiteChecks(ctx, sites);
  EXPECT_TRUE(sites.empty());
  EXPECT_TRUE(web.received().empty());

  Sink sink;
  m.SetSendFuncErr(sink.fn());
  ASSERT_TRUE(m.Start(ctx));
  ASSERT_TRUE(m.Start(ctx));  // no second set of loops
  EXPECT_EQ(m.Status().State, "running");
  EXPECT_EQ(m.Status().Message, "collecting metrics");
  // Two metrics messages, so that the walk below sees both the first cycle with the device and a
  // later one without it.
  ASSERT_TRUE(sink.wait_for("metrics", 2));
  ASSERT_TRUE(sink.wait_for("device_results", 1));
  ASSERT_TRUE(sink.wait_for("website_results", 1));
  ASSERT_TRUE(m.Stop(ctx));
  EXPECT_EQ(m.Status().State, "stopped");
  // Status shows metrics only while the module runs. The values themselves are kept, as
  // get_metrics shows further down.
  EXPECT_TRUE(m.Status().Metrics.empty());

  {
  std::lock_guard lk(sink.mu);
  bool first = true;
  for (auto& [type, data] : sink.got) {
    if (type == "metrics") {
      EXPECT_TRUE(data["system"].contains("cpuPerCore"));
      // The device is due in the first cycle only: its interval is the configured 60 s.
      ASSERT_EQ(data["checks"].size(), first ? 2u : 1u);
      EXPECT_EQ(data["checks"][0]["name"], "root");
      if (first) {
        EXPECT_EQ(data["checks"][1]["type"], "ping");
      }
      first = false;
    } else if (type == "device_results") {
      EXPECT_EQ(data[0]["deviceId"], 4);
      EXPECT_EQ(data[0]["status"], "ok");
      EXPECT_EQ(data[0]["metrics"][0]["metricName"], "latency_ms");
    } else if (type == "website_results") {
      // The expected text is exactly 45 characters long. It fixes the order of the first three
      // fields and leaves out what follows them.
      EXPECT_EQ(core::dump(data[0]).substr(0, 45), R"({"websiteId":8,"status":"ok","statusCode":200)");
    }
  }
  }
  EXPECT_EQ(sink.count("website_results"), 1u);  // a 30-second site is not due again within the test
  auto metrics = m.HandleCommand(ctx, cmd("get_metrics"));
  ASSERT_TRUE(metrics);
  // The later cycles sent the disk check alone, yet the stored list has both entries, because each
  // cycle is merged into the previous results.
  EXPECT_EQ((*metrics)["checks"].size(), 2u);  // the device keeps its last result
  ASSERT_TRUE(m.Uninstall(ctx, false));
  EXPECT_EQ(m.Status().Message, "not installed");
  ASSERT_TRUE(m.Start(ctx));  // resumes with what it held
  // Uninstall was called with keep_data false, and the checks configured in this module object are
  // still there.
  EXPECT_EQ(m.config().Checks.size(), 1u);
  EXPECT_NE(m.Status().Metrics["lastUpdate"], "0001-01-01T00:00:00Z");
  ASSERT_TRUE(m.Stop(ctx));
}

}  // namespace
}  // namespace tlx::modules::monitoring

// The Windows collectors and checks under Wine: real system calls, a real ping.exe, loopback
// sockets, a real snmpd. Wine's tasklist prints nothing, so the process check runs on recorded
// output.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/file.h"
#include "core/windows/win32.h"
#include "modules/monitoring/checks.h"
#include "modules/monitoring/collector.h"
#include "modules/monitoring/snmp.h"

namespace tlx::modules::monitoring {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

core::Context bg() { return core::Context::background(); }

// A listening loopback socket on a port of the system's choice.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  int port = 0;
  Listener() {
    WSADATA d{};
    ::WSAStartup(MAKEWORD(2, 2), &d);
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 16);
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::closesocket(s); }
};

TEST(CollectWindows, ReadsTheSystemWithoutPausing) {
  Collector col;
  col.Collect(bg());  // the per-processor deltas need a reading before
  const auto start = std::chrono::steady_clock::now();
  auto m = col.Collect(bg());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  ASSERT_TRUE(m.CPUPerCore.has_value());
  EXPECT_EQ(m.CPUPerCore->size(), si.dwNumberOfProcessors);
  for (double v : *m.CPUPerCore) EXPECT_TRUE(v >= 0 && v <= 100) << v;
  EXPECT_GE(m.CPUPercent, 0);
  EXPECT_LE(m.CPUPercent, 100);

  EXPECT_GT(m.RAMTotal, 0u);
  EXPECT_LE(m.RAMUsed, m.RAMTotal);
  EXPECT_GT(m.DiskTotal, 0u) << "volume C:";
  EXPECT_LE(m.DiskUsed, m.DiskTotal);
  bool has_c = false;
  for (const auto& d : m.DiskMounts) {
    EXPECT_GT(d.Total, 0u) << d.Mountpoint;
    if (d.Mountpoint == "C:\\") {
      has_c = true;
      EXPECT_EQ(d.Fstype, "fixed");
      EXPECT_EQ(d.Total, m.DiskTotal);
    }
  }
  EXPECT_TRUE(has_c);
  EXPECT_GT(m.Uptime, 0u);
  EXPECT_GT(m.ProcessCount, 0);  // at least this test
}

TEST(CollectWindows, NetworkTotalsCountLoopbackTraffic) {
  Collector col;
  auto before = col.Collect(bg());
  Listener l;
  // Fewer than the backlog: nothing accepts them.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(dialTCP(bg(), "127.0.0.1", l.port, std::chrono::seconds(5)));
  auto after = col.Collect(bg());
  EXPECT_GT(after.NetBytesSent + after.NetBytesRecv, before.NetBytesSent + before.NetBytesRecv);
}

TEST(CollectWindows, AHungDriveCostsOneLimit) {
  // Every drive is asked at the same time; one that never answers is left out.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto probe = std::make_shared<VolumeProbe>(
      [gate](const std::string& path) -> core::Result<DiskUsage> {
        if (path == "C:\\") {
          while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return diskUsage(path);
      },
      std::chrono::milliseconds(300));
  CollectorSources src;
  src.volumes = probe;
  Collector col(src);
  const auto start = std::chrono::steady_clock::now();
  auto m = col.Collect(bg());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(m.DiskTotal, 0u);
  for (const auto& d : m.DiskMounts) EXPECT_NE(d.Mountpoint, "C:\\");
  gate->store(true);
}

TEST(ChecksWindows, TcpDial) {
  Listener l;
  ServiceChecker checker;
  ServiceCheck ok{.Type = "tcp", .Name = "up", .Host = "127.0.0.1", .Port = l.port};
  auto r = checker.runCheck(bg(), ok);
  EXPECT_EQ(r.Status, "ok") << r.Message;
  EXPECT_THAT(r.Message, StartsWith("connected to 127.0.0.1:" + std::to_string(l.port) + " ("));

  int closed = 0;
  {
    Listener gone;
    closed = gone.port;
  }
  ServiceCheck refused{.Type = "tcp", .Name = "down", .Host = "127.0.0.1", .Port = closed, .Timeout = 2};
  r = checker.runCheck(bg(), refused);
  EXPECT_EQ(r.Status, "critical");
  EXPECT_THAT(r.Message, StartsWith("connection failed: dial tcp 127.0.0.1:" + std::to_string(closed) + ": "));

  auto cancelled = core::with_cancel(bg());
  cancelled.cancel();
  EXPECT_FALSE(dialTCP(cancelled, "127.0.0.1", l.port, std::chrono::seconds(5)));
  EXPECT_THAT(dialTCP(bg(), "", 80, std::chrono::seconds(1)).error().text(), HasSubstr("no host configured"));
}

TEST(ChecksWindows, PingLoopbackWithWindowsPing) {
  ServiceChecker checker;
  ServiceCheck c{.Type = "ping", .Name = "lo", .Host = "127.0.0.1", .Timeout = 2};
  auto r = checker.runCheck(bg(), c);
  EXPECT_EQ(r.Status, "ok") << r.Message;
  EXPECT_THAT(r.Message, StartsWith("Ping ok \xE2\x80\x94 127.0.0.1 ("));

  // Windows' ping has no end of options: a host that looks like one is never handed over.
  c.Host = "-t";
  r = checker.runCheck(bg(), c);
  EXPECT_EQ(r.Status, "critical");
  EXPECT_EQ(r.Message, "E-AP-21020: -t nicht erreichbar");
}

TEST(ChecksWindows, PingCommandLine) {
  auto spec = pingSpec({"ping"}, "10.0.0.1", 3);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->argv, (std::vector<std::string>{"ping", "-n", "1", "-w", "3000", "10.0.0.1"}));
  EXPECT_FALSE(pingSpec({"ping"}, "/?", 3));
}

TEST(ChecksWindows, OemOutputIsConvertedBeforeMatching) {
  // 0x81 is "ü" in the OEM code pages of western Windows (437, 850).
  const UINT cp = ::GetOEMCP();
  if (cp != 437 && cp != 850) GTEST_SKIP() << "OEM code page " << cp;
  const std::string out = consoleText("Zeit\x81" "berschreitung der Anforderung.\r\n");
  EXPECT_EQ(out, "Zeit\xC3\xBC" "berschreitung der Anforderung.\r\n");
  EXPECT_FALSE(pingOutputIndicatesReply(out));
}

// Output of tasklist /FI "IMAGENAME eq <name>" /NH as Windows writes it into a pipe (testdata/
// tasklist: CRLF, OEM code page 437 for en-US, 850 for de-DE).
std::string tasklistOutput(const std::string& name) {
  auto data = core::read_file(std::string(TLX_MON_TESTDATA) + "/tasklist/" + name);
  EXPECT_TRUE(data) << name;
  return data.value_or("");
}

TEST(ChecksWindows, ProcessCheckOnRecordedTasklistOutput) {
  // The OEM letters read the same in both code pages ("\x84" is "ä", "\x81" is "ü").
  const UINT cp = ::GetOEMCP();
  if (cp != 437 && cp != 850) GTEST_SKIP() << "OEM code page " << cp;
  struct Case {
    const char* file;
    std::string name;
    int exit_code;
    const char* status;
  };
  const Case cases[] = {
      {"found_en.txt", "notepad.exe", 0, "ok"},
      {"found_en.txt", "notepad", 0, "ok"},
      {"found_en.txt", "Notepad.exe", 0, "critical"},  // the image name is compared case-sensitively
      {"found_de.txt", "notepad.exe", 0, "ok"},
      {"found_de_umlaut.txt", "Z\xC3\xA4hler.exe", 0, "ok"},  // read from the OEM code page
      {"none_en.txt", "notepad.exe", 0, "critical"},
      {"none_en.txt", "tasks", 0, "critical"},  // a word of the notice is no running task
      {"none_de.txt", "notepad.exe", 0, "critical"},
      {"none_de.txt", "Aufgaben", 0, "critical"},
      {"found_en.txt", "notepad.exe", 1, "critical"},  // the tool failed
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.file) + " / " + tc.name);
    const std::string output = tasklistOutput(tc.file);
    std::vector<std::string> argv;
    CheckEnv env;
    env.run_process = [&](const core::Context&, const core::ProcessSpec& spec) -> core::Result<core::ProcessResult> {
      argv = spec.argv;
      core::ProcessResult r;
      r.exit_code = tc.exit_code;
      r.out = output;
      return r;
    };
    ServiceChecker checker({}, env);
    auto r = checker.runCheck(bg(), ServiceCheck{.Type = "process", .Name = "p", .ProcessName = tc.name});
    EXPECT_EQ(r.Status, tc.status) << r.Message;
    EXPECT_EQ(r.Message, "process '" + tc.name + (std::string(tc.status) == "ok" ? "' is running" : "' not found"));
    EXPECT_EQ(argv, (std::vector<std::string>{"tasklist", "/FI", "IMAGENAME eq " + tc.name, "/NH"}));
  }
}

TEST(ChecksWindows, ProcessCheckWithTheRealTool) {
  // Wine's tasklist is a stub that lists nothing: what stays is that it is started and answers.
  ServiceChecker checker;
  auto r = checker.runCheck(bg(), ServiceCheck{.Type = "process", .Name = "p", .ProcessName = "no-such-image.exe"});
  EXPECT_EQ(r.Status, "critical");
  EXPECT_EQ(r.Message, "process 'no-such-image.exe' not found");
}

// The Linux snmpd on loopback that tests/windows/with_snmpd.sh starts beside this executable.
class SnmpWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wchar_t tmp[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, tmp);
    dir = core::win32::narrow(tmp) + "tlx-snmp-" + std::to_string(::GetCurrentProcessId());
    dir_taken = snmpSetPersistentDir(dir);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(std::filesystem::u8path(dir)); }
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  }
  void SetUp() override {
    if (env("TLX_TEST_SNMPD_PORT").empty()) GTEST_SKIP() << "no snmpd (tests/windows/with_snmpd.sh starts one)";
    port = std::stoi(env("TLX_TEST_SNMPD_PORT"));
  }
  ServiceCheck v2c() const {
    return {.Type = "snmp", .Name = "switch", .Host = "127.0.0.1", .Port = port, .Timeout = 1,
            .SnmpVersion = "v2c", .Community = env("TLX_TEST_SNMPD_COMMUNITY"), .DeviceId = 7};
  }
  ServiceCheck v3() const {
    return {.Type = "snmp", .Name = "nas", .Host = "127.0.0.1", .Port = port, .Timeout = 1, .SnmpVersion = "v3",
            .SnmpV3User = env("TLX_TEST_SNMPD_USER"), .SnmpV3AuthPass = env("TLX_TEST_SNMPD_AUTH_PASS"),
            .SnmpV3PrivPass = env("TLX_TEST_SNMPD_PRIV_PASS"), .DeviceId = 8};
  }

  static inline std::string dir;
  static inline bool dir_taken = false;
  int port = 0;
  ServiceChecker checker;
};

TEST_F(SnmpWindows, AgainstARealSnmpd) {
  auto with = [](ServiceCheck c, auto change) {
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    ServiceCheck check;
    const char* status;
    const char* message;  // prefix
  } cases[] = {
      {"v2c", v2c(), "ok", "SNMP ok (test-snmpd, "},
      {"v3 authPriv SHA AES-128", v3(), "ok", "SNMP ok (test-snmpd, "},
      {"wrong auth passphrase", with(v3(), [](auto& c) { c.SnmpV3AuthPass = "wrongAuthPass1"; }), "critical",
       "E-AP-21011: snmp get: Authentication failure"},
      {"wrong privacy passphrase", with(v3(), [](auto& c) { c.SnmpV3PrivPass = "wrongPrivPass1"; }), "critical",
       "E-AP-21011: snmp get: request timeout (after 1 retries)"},
      {"wrong community", with(v2c(), [](auto& c) { c.Community = "private"; }), "critical",
       "E-AP-21011: snmp get: request timeout (after 1 retries)"},
      // The keys of a wrong passphrase do not outlive their check, nor do good ones.
      {"v3 again", v3(), "ok", "SNMP ok (test-snmpd, "},
      {"wrong auth passphrase after a good one", with(v3(), [](auto& c) { c.SnmpV3AuthPass = "wrongAuthPass1"; }),
       "critical", "E-AP-21011: snmp get: Authentication failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = checker.RunDeviceCheck(bg(), c.check);
    EXPECT_EQ(o.Result.Type, "snmp");
    EXPECT_EQ(o.Result.Status, c.status);
    EXPECT_THAT(o.Result.Message, StartsWith(c.message));
    if (std::string(c.status) != "ok") {
      EXPECT_TRUE(o.Metrics.empty());
      continue;
    }
    ASSERT_EQ(o.Metrics.size(), 3u);
    EXPECT_EQ(o.Metrics[0].MetricName, "latency_ms");
    EXPECT_EQ(o.Metrics[0].Value, o.Result.ResponseTime);
    EXPECT_EQ(o.Metrics[1].MetricName, "uptime_seconds");
    EXPECT_GT(o.Metrics[1].Value, 0);
    EXPECT_EQ(o.Metrics[2].MetricName, "cpu_percent");
    EXPECT_EQ(o.Metrics[2].Value, 37);
  }
  if (dir_taken) {
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(dir)));
  }
}

TEST_F(SnmpWindows, ACancelledCheckEndsAtOnce) {
  // A port nobody answers on, a timeout far off: the context alone ends the wait.
  int silent = 0;
  {
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    silent = ntohs(a.sin_port);
    ::closesocket(s);
  }
  for (auto c : {v2c(), v3()}) {
    c.Port = silent;
    c.Timeout = 30;
    auto ctx = core::with_cancel(bg());
    std::thread canceller([ctx]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto o = checker.checkSNMP(ctx, c);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.Name;
    EXPECT_EQ(o.Result.Status, "critical");
    EXPECT_THAT(o.Result.Message, HasSubstr("context canceled")) << c.Name;
  }
}

TEST(ChecksWindows, DiskCheckOnDrives) {
  ServiceChecker checker;
  auto c = diskUsage("C:\\");
  ASSERT_TRUE(c) << c.error().text();
  // Every spelling of drive C reads drive C (the status follows the disk's real fill).
  const std::string total = formatf("/ %.1f GB)", static_cast<double>(c->Total) / 1e9);
  for (const char* mp : {"", "C:", "c:\\", "C:/"}) {
    auto r = checker.runCheck(bg(), ServiceCheck{.Type = "disk", .Name = "d", .Mountpoint = mp});
    EXPECT_THAT(r.Status, ::testing::AnyOf("ok", "warning", "critical")) << mp << ": " << r.Message;
    EXPECT_THAT(r.Message, HasSubstr("% used (")) << mp;
    EXPECT_THAT(r.Message, HasSubstr(total)) << mp;
  }
  // A drive letter nothing is mounted on.
  const DWORD present = ::GetLogicalDrives();
  char free_letter = 0;
  for (char l = 'Y'; l > 'D'; --l)
    if ((present & (1u << (l - 'A'))) == 0) {
      free_letter = l;
      break;
    }
  ASSERT_NE(free_letter, 0);
  auto r = checker.runCheck(bg(), ServiceCheck{.Type = "disk", .Name = "d", .Mountpoint = std::string(1, free_letter) + ":"});
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_THAT(r.Message, StartsWith("cannot read disk: GetDiskFreeSpaceEx "));
}

TEST(ChecksWindows, VolumePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "C:\\"}, {"C:", "C:\\"}, {"d:", "D:\\"}, {"D:/", "D:\\"}, {"E:\\", "E:\\"}, {"\\\\nas\\share\\", "\\\\nas\\share\\"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(volumePath(in), want) << in;
}

}  // namespace
}  // namespace tlx::modules::monitoring

#include "modules/monitoring/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/file.h"
#include "support/http_test_server.h"
#include "support/loopback_listener.h"

extern char** environ;

namespace tlx::modules::monitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Reply;
using testsupport::TestServer;
namespace fs = std::filesystem;

class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tlx-mon-checks-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  ServiceCheck check(std::string type) {
    ServiceCheck c;
    c.Type = std::move(type);
    c.Name = "n-" + c.Type;
    return c;
  }
  // An executable script in the test directory.
  std::string script(const std::string& name, const std::string& body) {
    auto p = (dir / name).string();
    EXPECT_TRUE(core::write_file(p, "#!/bin/sh\n" + body, 0755));
    return p;
  }
  core::Context ctx;
  fs::path dir;
  ServiceChecker checker;
};

TEST(PingOutput, ReplyDetectionAndRoundTrip) {
  struct Case {
    std::string name, out;
    bool reply;
    double rtt;
  } cases[] = {
      {"iputils reply",
       "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n\n"
       "--- 127.0.0.1 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
       "rtt min/avg/max/mdev = 0.045/0.050/0.055/0.004 ms\n",
       true, 0.05},
      {"iputils timeout",
       "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n\n--- 192.0.2.1 ping statistics ---\n"
       "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n",
       false, 0},
      {"windows reply", "Reply from 10.0.0.1: bytes=32 time=2ms TTL=64\n    Minimum = 1ms, Maximum = 3ms, Average = 2ms",
       true, 2},
      {"german reply", "Antwort von 10.0.0.1: Bytes=32 Zeit=7ms TTL=64\n    Minimum = 7ms, Maximum = 7ms, Mittelwert = 7ms",
       true, 7},
      {"only reply says unreachable", "Reply from 10.0.0.9: Destination host unreachable.\n    Packets: Sent = 1, Received = 1",
       false, 0},
      {"german timeout", "Zeit\xC3\xBC" "berschreitung der Anforderung.", false, 0},
      {"nothing known", "something else entirely", false, 0},
      {"reply without summary", "64 bytes from ::1: icmp_seq=1 ttl=64 time=0.1 ms", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pingOutputIndicatesReply(c.out), c.reply);
    EXPECT_DOUBLE_EQ(parsePingRTT(c.out), c.rtt);
  }
}

TEST(HostPort, BracketsIPv6) {
  EXPECT_EQ(hostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(hostPort("10.0.0.5", 22), "10.0.0.5:22");
  EXPECT_EQ(hostPort("db.local", 5432), "db.local:5432");
}

TEST(Tasklist, RowsCarryTheNameNoticesDoNot) {
  // tasklist /FI "IMAGENAME eq ..." /NH as Windows prints it (en-US, de-DE): a blank line, then one
  // fixed-width row per task, or a notice when none matches.
  auto fixture = [](const char* name) {
    return core::read_file(std::string(TLX_MON_TESTDATA) + "/tasklist/" + name).value_or("(missing fixture)");
  };
  const std::string en = fixture("found_en.txt"), de = fixture("found_de.txt");
  const std::string none_en = fixture("none_en.txt"), none_de = fixture("none_de.txt");
  // A name longer than the image column, as the table shows it: cut after 25 characters.
  const std::string long_en = fixture("found_long_en.txt");
  struct Case {
    std::string out;
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {en, "notepad.exe", true},   {en, "notepad", true},  {en, "Notepad.exe", false}, {de, "notepad.exe", true},
      {none_en, "tasks", false},   {none_en, "No", false}, {none_de, "Aufgaben", false}, {none_de, "notepad.exe", false},
      {"", "notepad.exe", false},  {en, "", false},
      {long_en, "TelvarinoxBackupHelper64.exe", true}, {long_en, "TelvarinoxBackupHelper64.e", true},
      {long_en, "telvarinoxBackupHelper64.exe", false}, {en, "notepad.exe-with-a-much-longer-name.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tasklistShows(c.out, c.name), c.found) << c.name << " in " << c.out;
}

TEST_F(ChecksTest, DispatchByExactType) {
  auto r = checker.runCheck(ctx, check("Ping"));
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.Type, "Ping");
  EXPECT_EQ(r.Message, "unknown check type: Ping");
  EXPECT_EQ(r.Name, "n-Ping");
  // The device types reach their own checks (which refuse a check without a host).
  for (auto [t, code] : {std::pair{"snmp", "E-AP-21011: "}, std::pair{"synology_dsm", "E-AP-21013: "}}) {
    auto d = checker.RunDeviceCheck(ctx, check(t));
    EXPECT_EQ(d.Result.Status, "critical") << t;
    EXPECT_EQ(d.Result.Type, t);
    EXPECT_THAT(d.Result.Message, ::testing::StartsWith(code));
  }
}

TEST_F(ChecksTest, HttpStatusesRedirectsAndTimeouts) {
  TestServer server;
  server.on("/ok", Reply{200, {}, "fine", 0ms});
  server.on("/moved", Reply{302, {{"Location", "/ok"}}, "", 0ms});
  server.on("/empty", Reply{204, {}, "", 0ms});
  server.on("/broken", Reply{500, {}, "oops", 0ms});
  server.on("/slow", Reply{200, {}, "late", 5s});
  struct Case {
    std::string type, path;
    int expected, timeout;
    std::string status, message_start;
  } cases[] = {
      {"http", "/ok", 0, 0, "ok", "HTTP 200 ("},
      {"website_uptime", "/moved", 0, 0, "ok", "HTTP 200 ("},
      {"http", "/empty", 0, 0, "critical", "expected 200, got 204 ("},
      {"http", "/empty", 204, 0, "ok", "HTTP 204 ("},
      {"http", "/broken", 0, 0, "critical", "expected 200, got 500 ("},
      {"http", "/slow", 0, 1, "critical", "request failed: GET " + server.url("/slow") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.path);
    auto k = check(c.type);
    k.URL = server.url(c.path);
    k.ExpectedStatus = c.expected;
    k.Timeout = c.timeout;
    auto r = checker.runCheck(ctx, k);
    EXPECT_EQ(r.Type, "http");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_THAT(r.Message, StartsWith(c.message_start));
    EXPECT_GT(r.ResponseTime, 0);
  }
}

TEST_F(ChecksTest, BadHttpAddressesAreCriticalWithoutARequest) {
  for (std::string url : {"", "http://exa mple.com/", "ftp://127.0.0.1/", "file:///etc/passwd", "127.0.0.1:80",
                          "http:///nohost", "http://127.0.0.1/a\nb"}) {
    SCOPED_TRACE(url);
    auto k = check("http");
    k.URL = url;
    auto r = checker.runCheck(ctx, k);
    EXPECT_EQ(r.Status, "critical");
    EXPECT_THAT(r.Message, StartsWith("invalid URL: "));
    EXPECT_EQ(r.ResponseTime, 0);
  }
}

TEST_F(ChecksTest, HttpErrorsDoNotShowTheUrlPassword) {
  int closed_port;
  {
    testsupport::LoopbackListener gone;
    closed_port = gone.port();
  }
  auto k = check("http");
  k.URL = "http://admin:geheim123@127.0.0.1:" + std::to_string(closed_port) + "/";
  auto r = checker.runCheck(ctx, k);
  EXPECT_EQ(r.Status, "critical");
  EXPECT_THAT(r.Message, Not(HasSubstr("geheim123")));
  EXPECT_THAT(r.Message, HasSubstr("admin:***@127.0.0.1"));
}

TEST_F(ChecksTest, TcpConnectsRefusesAndRejectsAbsurdFields) {
  testsupport::LoopbackListener listener;
  int closed_port;
  {
    testsupport::LoopbackListener gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string host;
    int port;
    std::string status, message_start;
  } cases[] = {
      {"127.0.0.1", listener.port(), "ok", "connected to 127.0.0.1:" + std::to_string(listener.port()) + " ("},
      {"127.0.0.1", closed_port, "critical", "connection failed: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
                                                 ": connect: Connection refused"},
      {"", 22, "critical", "connection failed: dial tcp :22: no host configured"},
      {"127.0.0.1", 0, "critical", "connection failed: dial tcp 127.0.0.1:0: invalid port 0"},
      {"127.0.0.1", 70000, "critical", "connection failed: dial tcp 127.0.0.1:70000: invalid port 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto k = check("tcp");
    k.Host = c.host;
    k.Port = c.port;
    auto r = checker.runCheck(ctx, k);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_THAT(r.Message, StartsWith(c.message_start));
  }
}

TEST_F(ChecksTest, TcpEndsWhenTheContextEnds) {
  testsupport::LoopbackListener listener;
  auto k = check("tcp");
  k.Host = "127.0.0.1";
  k.Port = listener.port();
  core::Context done;
  done.cancel();
  auto r = checker.runCheck(done, k);
  EXPECT_EQ(r.Status, "critical");
  EXPECT_THAT(r.Message, HasSubstr("context canceled"));
}

TEST_F(ChecksTest, ProcessFromProcByNameWithWindowsSuffix) {
  // A real process with a name of its own: a copy of sleep.
  std::string name = "tlxmon" + std::to_string(::getpid() % 100000);
  auto exe = (dir / name).string();
  fs::copy_file("/bin/sleep", exe);
  pid_t pid = -1;
  std::vector<char*> argv{exe.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  struct Cases {
    std::string name, status;
  } cases[] = {
      {name, "ok"},
      {name + ".exe", "ok"},
      {name + ".EXE", "ok"},
      {"TLXMON" + name.substr(6), "critical"},  // case-sensitive, as the image name test
      {name.substr(0, 4), "critical"},          // a prefix is another name
      {"no-such-process-here", "critical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = check("process");
    k.ProcessName = c.name;
    auto r = checker.runCheck(ctx, k);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, "process '" + c.name + (c.status == "ok" ? "' is running" : "' not found"));
  }
  auto k = check("process");
  EXPECT_EQ(checker.runCheck(ctx, k).Status, "unknown");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ChecksTest, PingRealLoopbackAndNoReply) {
  auto k = check("ping");
  k.Host = "127.0.0.1";
  k.Timeout = 2;
  auto r = checker.runCheck(ctx, k);
  ASSERT_EQ(r.Status, "ok") << r.Message;
  EXPECT_THAT(r.Message, StartsWith("Ping ok \xE2\x80\x94 127.0.0.1 ("));
  EXPECT_GT(r.ResponseTime, 0);

  // A stand-in that prints what iputils prints when nothing answers.
  CheckEnv env;
  env.ping_command = {script("ping", "echo 'PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.'\necho\n"
                                    "echo '1 packets transmitted, 0 received, 100% packet loss, time 0ms'\nexit 1\n")};
  r = ServiceChecker({}, env).runCheck(ctx, k);
  EXPECT_EQ(r.Status, "critical");
  EXPECT_EQ(r.Message, "E-AP-21020: 127.0.0.1 nicht erreichbar");
  // Exit 0 but no reply in the output.
  env.ping_command = {script("ping0", "echo '1 packets transmitted, 0 received, 100% packet loss'\n")};
  r = ServiceChecker({}, env).runCheck(ctx, k);
  EXPECT_EQ(r.Message, "E-AP-21020: 127.0.0.1 nicht erreichbar (keine Antwort vom Ziel)");
}

TEST_F(ChecksTest, PingInANamespaceWithoutNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "unshare -n needs root";
  CheckEnv env;
  env.ping_command = {"unshare", "-n", "ping"};
  auto k = check("ping");
  k.Host = "127.0.0.1";
  k.Timeout = 1;
  k.DeviceId = 7;
  auto d = ServiceChecker({}, env).RunDeviceCheck(ctx, k);
  EXPECT_EQ(d.Result.Status, "critical");
  EXPECT_THAT(d.Result.Message, StartsWith("E-AP-21020: 127.0.0.1 nicht erreichbar"));
  ASSERT_EQ(d.Metrics.size(), 2u);
  EXPECT_EQ(d.Metrics[0].MetricName, "latency_ms");
  EXPECT_EQ(d.Metrics[1].MetricName, "packet_loss_percent");
  EXPECT_EQ(d.Metrics[1].Value, 100);
}

TEST_F(ChecksTest, PingHostNeverBecomesAnOptionOrAShellWord) {
  auto args = dir / "args";
  CheckEnv env;
  env.ping_command = {script("ping", "printf '%s\\n' \"$@\" > " + args.string() + "\nexit 2\n")};
  auto k = check("ping");
  for (std::string host : {"-f", "127.0.0.1; touch /tmp/x", "$(id)"}) {
    k.Host = host;
    auto r = ServiceChecker({}, env).runCheck(ctx, k);
    EXPECT_EQ(r.Status, "critical");
    EXPECT_EQ(*core::read_file(args.string()), "-c\n1\n-W\n5\n--\n" + host + "\n");
  }
  k.Host = "";
  k.DeviceId = 3;
  auto d = ServiceChecker({}, env).RunDeviceCheck(ctx, k);
  EXPECT_EQ(d.Result.Status, "unknown");
  EXPECT_EQ(d.Result.Message, "E-AP-21020: kein Host konfiguriert");
  ASSERT_EQ(d.Metrics.size(), 1u);
  EXPECT_EQ(d.Metrics[0].MetricName, "packet_loss_percent");
  EXPECT_EQ(d.Metrics[0].Value, 100);
}

TEST_F(ChecksTest, DiskOnARealFileSystem) {
  auto usage = diskUsage("/");
  ASSERT_TRUE(usage);
  auto k = check("disk");  // empty mount point: "C:", which is "/"
  auto r = checker.runCheck(ctx, k);
  EXPECT_THAT(r.Message, HasSubstr("% used ("));
  EXPECT_EQ(r.Status, usage->UsedPercent >= 90 ? "critical" : usage->UsedPercent >= 81 ? "warning" : "ok");
  k.Threshold = 0.0001;  // anything is above
  EXPECT_EQ(checker.runCheck(ctx, k).Status, "critical");
  k.Mountpoint = (dir / "missing").string();
  r = checker.runCheck(ctx, k);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_THAT(r.Message, StartsWith("cannot read disk: statvfs "));
  EXPECT_EQ(volumePath("C:"), "/");
  EXPECT_EQ(volumePath("c:\\"), "/");
  EXPECT_EQ(volumePath("/var"), "/var");
}

TEST(DiskStatus, ThresholdAndWarningBand) {
  struct Case {
    double used, threshold;
    std::string status;
  } cases[] = {{81, 90, "warning"}, {80.9, 90, "ok"}, {90, 90, "critical"}, {45, 50, "warning"}, {0, 90, "ok"}};
  for (const auto& c : cases) EXPECT_EQ(diskStatus(c.used, c.threshold), c.status) << c.used << "/" << c.threshold;
}

}  // namespace
}  // namespace tlx::modules::monitoring

#include "modules/monitoring/snmp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "core/json.h"
#include "modules/monitoring/checks.h"
#include "support/snmpd_peer.h"

namespace tlx::modules::monitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::SnmpdPeer;

std::vector<std::string> names(const DeviceCheckOutcome& o) {
  std::vector<std::string> out;
  for (const auto& m : o.Metrics) out.push_back(m.MetricName);
  return out;
}

// A UDP "device" that answers every datagram with random bytes.
class GarbageDevice {
 public:
  GarbageDevice() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      std::mt19937 rng(7);
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        long n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        ++seen_;
        std::string reply(static_cast<size_t>(rng() % 600 + 1), '\0');
        for (auto& ch : reply) ch = static_cast<char>(rng());
        // Now and then something that starts like an SNMP message.
        if (seen_ % 2 == 0) reply[0] = 0x30;
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~GarbageDevice() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int seen() const { return seen_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

class SnmpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = (std::filesystem::temp_directory_path() / ("tlx-snmp-lib-" + std::to_string(::getpid()))).string();
    dir_taken = snmpSetPersistentDir(dir);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }
  void SetUp() override {
    if (SnmpdPeer::binary().empty()) GTEST_SKIP() << SnmpdPeer::kSkip;
  }

  ServiceCheck v2c(const SnmpdPeer& d) {
    return {.Type = "snmp", .Name = "switch", .Host = "127.0.0.1", .Port = d.port(), .Timeout = 1,
            .SnmpVersion = "v2c", .Community = d.options().community, .DeviceId = 7};
  }
  ServiceCheck v3(const SnmpdPeer& d) {
    return {.Type = "snmp", .Name = "nas", .Host = "127.0.0.1", .Port = d.port(), .Timeout = 1,
            .SnmpVersion = "V3", .SnmpV3User = d.options().user, .SnmpV3AuthPass = d.options().auth_pass,
            .SnmpV3PrivPass = d.options().priv_pass, .DeviceId = 8};
  }

  static inline std::string dir;
  static inline bool dir_taken = false;  // false when an earlier test of this process came first
  ServiceChecker checker;
  core::Context ctx;
};

TEST(SnmpTarget, VersionPortAndTimeoutFollowTheCheck) {
  struct Case {
    ServiceCheck check;
    std::string peer;
    bool v3;
    int timeout;
  } cases[] = {
      {{.Host = "10.0.0.5", .SnmpVersion = "V3", .SnmpV3User = "u"}, "udp:10.0.0.5:161", true, 5},
      {{.Host = "10.0.0.5", .SnmpVersion = "v3"}, "udp:10.0.0.5:161", false, 5},
      {{.Host = "10.0.0.5", .Port = 1161, .Timeout = 2, .SnmpVersion = "v1", .SnmpV3User = "u"},
       "udp:10.0.0.5:1161", false, 2},
      {{.Host = "10.0.0.5", .SnmpVersion = "v2c"}, "udp:10.0.0.5:161", false, 5},
      {{.Host = "::1", .Timeout = -1, .SnmpV3User = "u"}, "udp6:[::1]:161", false, 5},
      {{.Host = "printer.lan", .SnmpVersion = " v3", .SnmpV3User = "u"}, "udp:printer.lan:161", false, 5},
  };
  for (const auto& c : cases) {
    auto t = snmpTarget(c.check);
    EXPECT_EQ(t.peer, c.peer);
    EXPECT_EQ(t.v3, c.v3) << c.peer << " " << c.check.SnmpVersion;
    EXPECT_EQ(t.timeout, std::chrono::seconds(c.timeout));
    EXPECT_EQ(t.retries, 1);
  }
}

TEST_F(SnmpTest, AgainstARealSnmpd) {
  SnmpdPeer d;
  ASSERT_TRUE(d.running()) << d.log();
  const auto good2 = v2c(d), good3 = v3(d);
  auto with = [](ServiceCheck c, auto change) {
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    ServiceCheck check;
    const char* status;
    std::string message;  // prefix
  } cases[] = {
      {"v2c", good2, "ok", "SNMP ok (test-snmpd, "},
      {"v3", good3, "ok", "SNMP ok (test-snmpd, "},
      {"wrong community", with(good2, [](auto& c) { c.Community = "private"; }), "critical",
       "E-AP-21011: snmp get: request timeout (after 1 retries)"},
      {"wrong auth password", with(good3, [](auto& c) { c.SnmpV3AuthPass = "wrongAuthPass1"; }), "critical",
       "E-AP-21011: snmp get: Authentication failure"},
      {"wrong privacy password", with(good3, [](auto& c) { c.SnmpV3PrivPass = "wrongPrivPass1"; }), "critical",
       "E-AP-21011: snmp get: request timeout (after 1 retries)"},
      {"unknown user", with(good3, [](auto& c) { c.SnmpV3User = "nobody"; }), "critical",
       "E-AP-21011: snmp get: Unknown user name"},
      {"short passphrase", with(good3, [](auto& c) { c.SnmpV3PrivPass = "xyz12"; }), "critical",
       "E-AP-21011: snmp connect: privacy passphrase is shorter than 8 characters"},
      {"no host", with(good2, [](auto& c) { c.Host = ""; }), "critical", "E-AP-21011: snmp connect: no host configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = checker.RunDeviceCheck(ctx, c.check);
    EXPECT_EQ(o.Result.Type, "snmp");
    EXPECT_EQ(o.Result.Name, c.check.Name);
    EXPECT_EQ(o.Result.Status, c.status);
    EXPECT_THAT(o.Result.Message, StartsWith(c.message));
    // Secrets stay out of what the platform sees.
    const std::string wire = core::dump(core::ojson(o));
    for (const auto& secret : {c.check.SnmpV3AuthPass, c.check.SnmpV3PrivPass}) {
      if (!secret.empty()) {
        EXPECT_THAT(wire, ::testing::Not(HasSubstr(secret)));
      }
    }
    if (std::string(c.status) == "ok") {
      EXPECT_THAT(names(o), ElementsAre("latency_ms", "uptime_seconds", "cpu_percent"));
      if (o.Metrics.size() != 3) continue;
      EXPECT_EQ(o.Metrics[2].Value, 37);
      EXPECT_EQ(o.Metrics[2].Unit, "%");
      EXPECT_EQ(o.Metrics[1].Unit, "s");
      EXPECT_GT(o.Metrics[1].Value, 0);
      EXPECT_EQ(o.Metrics[0].Value, o.Result.ResponseTime);
      for (const auto& m : o.Metrics) {
        EXPECT_EQ(m.DeviceId, c.check.DeviceId);
        EXPECT_EQ(m.MetricType, "snmp");
      }
    } else {
      EXPECT_TRUE(o.Metrics.empty());
    }
  }
}

TEST_F(SnmpTest, AChangedPasswordTakesEffectOnTheNextCheck) {
  SnmpdPeer d;
  ASSERT_TRUE(d.running()) << d.log();
  auto good = v3(d), wrong_auth = good, wrong_priv = good;
  wrong_auth.SnmpV3AuthPass = "otherAuthPass9";
  wrong_priv.SnmpV3PrivPass = "otherPrivPass9";
  // The library keeps keys per engine and user: a good check must not let a wrong one through,
  // and a wrong one must not spoil the next good one.
  for (const auto* c : {&good, &wrong_auth, &good, &wrong_priv, &good, &wrong_auth}) {
    auto o = checker.checkSNMP(ctx, *c);
    EXPECT_EQ(o.Result.Status, c == &good ? "ok" : "critical") << o.Result.Message;
  }
}

TEST_F(SnmpTest, NoProcessorRowGivesNoCpuPoint) {
  SnmpdPeer d(SnmpdPeer::Options{.cpu_load = std::nullopt});
  ASSERT_TRUE(d.running()) << d.log();
  // Checked within the minute after snmpd's start, before its processor rows exist.
  for (const auto& c : {v2c(d), v3(d)}) {
    auto o = checker.checkSNMP(ctx, c);
    EXPECT_EQ(o.Result.Status, "ok") << o.Result.Message;
    EXPECT_THAT(names(o), ElementsAre("latency_ms", "uptime_seconds"));
  }
  auto service = v2c(d);
  service.DeviceId = 0;
  EXPECT_EQ(checker.runCheck(ctx, service).Status, "ok");
}

TEST_F(SnmpTest, GarbageRepliesAndDeadDevicesEndInAResult) {
  GarbageDevice garbage;
  for (auto version : {"v2c", "v3"}) {
    ServiceCheck c{.Type = "snmp", .Name = "junk", .Host = "127.0.0.1", .Port = garbage.port(), .Timeout = 1,
                   .SnmpVersion = version, .Community = "public", .SnmpV3User = "u",
                   .SnmpV3AuthPass = "authpass123", .SnmpV3PrivPass = "privpass123", .DeviceId = 3};
    auto o = checker.checkSNMP(ctx, c);
    EXPECT_EQ(o.Result.Status, "critical");
    EXPECT_THAT(o.Result.Message, StartsWith("E-AP-21011: snmp get: ")) << version;
    EXPECT_THAT(o.Result.Message, HasSubstr("imeout")) << version;
    EXPECT_GT(o.Result.ResponseTime, 0);
  }
  EXPECT_GE(garbage.seen(), 4);

  // A device that never answers, under a deadline shorter than its own timeout, and under a
  // context cancelled from outside: both end the check when the context ends.
  const int dead = testsupport::free_udp_port();
  ServiceCheck slow{.Type = "snmp", .Name = "dead", .Host = "127.0.0.1", .Port = dead, .Timeout = 30,
                    .SnmpVersion = "v3", .SnmpV3User = "u", .SnmpV3AuthPass = "authpass123",
                    .SnmpV3PrivPass = "privpass123"};
  auto start = std::chrono::steady_clock::now();
  auto o = checker.checkSNMP(core::with_timeout(ctx, 300ms), slow);
  EXPECT_THAT(o.Result.Message, HasSubstr("context deadline exceeded"));
  auto cancelled = core::with_cancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelled.cancel();
  });
  slow.SnmpVersion = "v2c";
  o = checker.checkSNMP(cancelled, slow);
  canceller.join();
  EXPECT_THAT(o.Result.Message, HasSubstr("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(SnmpTest, ParallelChecksKeepTheirOwnSessions) {
  SnmpdPeer d;
  ASSERT_TRUE(d.running()) << d.log();
  const int dead = testsupport::free_udp_port();
  std::vector<ServiceCheck> checks;
  for (int i = 0; i < 12; ++i) {
    auto c = i % 3 == 0 ? v2c(d) : v3(d);
    if (i % 4 == 1) c.SnmpV3AuthPass = "wrongAuthPass1";
    if (i == 6) c.Port = dead;
    checks.push_back(c);
  }
  std::vector<DeviceCheckOutcome> out(checks.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < checks.size(); ++i)
    threads.emplace_back([&, i] { out[i] = checker.checkSNMP(ctx, checks[i]); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(i);
    const bool v3_wrong = checks[i].SnmpVersion == "V3" && checks[i].SnmpV3AuthPass == "wrongAuthPass1";
    if (checks[i].Port == dead) {
      EXPECT_THAT(out[i].Result.Message, HasSubstr("request timeout"));
    } else if (v3_wrong) {
      EXPECT_THAT(out[i].Result.Message, HasSubstr("Authentication failure"));
    } else {
      EXPECT_EQ(out[i].Result.Status, "ok") << out[i].Result.Message;
    }
  }
  // The library's files stay in the directory it was given.
  if (dir_taken) {
    EXPECT_TRUE(std::filesystem::exists(dir));
  }
}

}  // namespace
}  // namespace tlx::modules::monitoring

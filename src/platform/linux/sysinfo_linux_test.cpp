#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <elf.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <net/if.h>
#include <random>

#include "core/file.h"
#include "support/log_capture.h"
#include "platform/sysinfo.h"

using namespace tlx;
using platform::CPUTimes;
namespace fs = std::filesystem;

namespace {

const char* kStat =
    "cpu  103963 7 17442 228436 892 3 231 761 11 12\n"
    "cpu0 49671 0 8079 117441 226 0 52 355 0 0\n"
    "intr 1 2 3\n";

const char* kMeminfo =
    "MemTotal:       24683588 kB\n"
    "MemFree:        23490056 kB\n"
    "MemAvailable:   20000000 kB\n"
    "HugePages_Total:       0\n";

}  // namespace

TEST(ParseProcStat, ReadsTheEightTimesInKernelOrder) {
  auto t = platform::ParseProcStat(kStat);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->User, 103963u);
  EXPECT_EQ(t->Nice, 7u);
  EXPECT_EQ(t->System, 17442u);
  EXPECT_EQ(t->Idle, 228436u);
  EXPECT_EQ(t->Iowait, 892u);
  EXPECT_EQ(t->Irq, 3u);
  EXPECT_EQ(t->Softirq, 231u);
  EXPECT_EQ(t->Steal, 761u);

  auto old = platform::ParseProcStat("cpu\t1\t2\t3\t4");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Idle, 4u);
  EXPECT_EQ(old->Steal, 0u);
  // Fields past the eighth (guest times, future additions) are not read.
  EXPECT_TRUE(platform::ParseProcStat("cpu 1 2 3 4 5 6 7 8 9 10 future"));
}

TEST(ParseProcStat, RejectsBrokenInput) {
  const std::string cases[] = {
      "",
      "\n",
      "cpu",
      "cpu 1 2 3",
      "cpu0 1 2 3 4",
      "cpux 1 2 3 4",
      "intr 1 2 3 4",
      "\ncpu 1 2 3 4",
      "cpu 1 2 x 4",
      "cpu 1 2 -3 4",
      "cpu 1 2 3 4x",
      "cpu 1 2 3 +4",
      "cpu 18446744073709551616 1 1 1",
      std::string("cpu 1 2\0 3 4", 12),
  };
  for (const auto& c : cases) EXPECT_FALSE(platform::ParseProcStat(c)) << c;
}

TEST(ParseMeminfo, ReadsTotalAndAvailableInBytes) {
  auto m = platform::ParseMeminfo(kMeminfo);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, 24683588ull * 1024);
  EXPECT_EQ(m->Available, 20000000ull * 1024);
  auto bare = platform::ParseMeminfo("MemAvailable: 5\nMemTotal: 7\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Total, 7u);
}

TEST(ParseMeminfo, RejectsBrokenInput) {
  const std::string cases[] = {
      "",
      "MemTotal: 10 kB\n",                                  // no MemAvailable
      "MemAvailable: 10 kB\n",                              // no MemTotal
      "MemTotal: ten kB\nMemAvailable: 1 kB\n",             // not a number
      "MemTotal: 10 MB\nMemAvailable: 1 kB\n",              // unknown unit
      "MemTotal: 10 kB extra\nMemAvailable: 1 kB\n",        // trailing junk
      "MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n",  // overflows in bytes
      "MemTotal:\nMemAvailable: 1 kB\n",
      "MemTotal 10 kB\nMemAvailable: 1 kB\n",
  };
  for (const auto& c : cases) EXPECT_FALSE(platform::ParseMeminfo(c)) << c;
}

// Mutated input never crashes, and what is accepted still has the shape the parser needs.
TEST(ProcParsers, SurviveMutatedInput) {
  std::mt19937 rng(42);
  const std::string seeds[] = {kStat, kMeminfo};
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t pos = rng() % s.size();
        switch (rng() % 3) {
          case 0: s[pos] = static_cast<char>(rng() % 256); break;
          case 1: s.erase(pos, 1 + rng() % 6); break;
          default: s.insert(pos, 1, static_cast<char>(rng() % 256)); break;
        }
      }
      if (platform::ParseProcStat(s)) {
        EXPECT_TRUE(s.starts_with("cpu ") || s.starts_with("cpu\t")) << s;
      }
      if (platform::ParseMeminfo(s)) {
        EXPECT_NE(s.find("MemTotal:"), std::string::npos) << s;
        EXPECT_NE(s.find("MemAvailable:"), std::string::npos) << s;
      }
    }
  }
}

TEST(CPUSampler, FollowsTheSampleSequence) {
  auto times = [](uint64_t busy, uint64_t idle, uint64_t iowait) {
    CPUTimes t;
    t.User = busy;
    t.Idle = idle;
    t.Iowait = iowait;
    return t;
  };
  struct Step {
    std::optional<CPUTimes> sample;
    double want;
  };
  const std::vector<Step> steps = {
      {std::nullopt, 0},          // nothing read yet: the last value, 0
      {times(100, 100, 0), 0},    // first sample only primes
      {times(150, 150, 0), 50},   // 50 busy of 100
      {times(150, 150, 0), 50},   // no time passed: last value
      {std::nullopt, 50},         // read failed: last value
      {times(150, 220, 30), 0},   // iowait counts as idle
      {times(250, 220, 30), 100},
      {times(200, 200, 0), 100},  // counters went backwards: last value
      {times(260, 260, 0), 50},
  };
  platform::CPUSampler s;
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_DOUBLE_EQ(s.Update(steps[i].sample), steps[i].want) << "step " << i;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tlx-sysinfo-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    src.proc_root = dir.string();
    write("stat", kStat);
    write("meminfo", kMeminfo);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(core::write_file((dir / name).string(), text, 0644));
  }
  fs::path dir;
  platform::Sources src;
  testsupport::LogCapture logs;
};

TEST_F(MetricsTest, FromFixtures) {
  platform::CPUSampler sampler;
  auto first = platform::CollectMetrics(src, sampler);
  EXPECT_EQ(first.CPUPercent, 0);
  EXPECT_EQ(first.RAMTotal, 24683588ull * 1024);
  EXPECT_EQ(first.RAMUsed, (24683588ull - 20000000ull) * 1024);
  EXPECT_NEAR(first.RAMPercent, 18.974, 0.001);
  EXPECT_GT(first.DiskTotal, 0u);
  EXPECT_LE(first.DiskUsed, first.DiskTotal);
  EXPECT_FALSE(logs->find("failed to collect disk metrics"));

  // 300 more ticks, 75 of them idle or iowait.
  write("stat", "cpu  104188 7 17442 228486 917 3 231 761 11 12\n");
  EXPECT_DOUBLE_EQ(platform::CollectMetrics(src, sampler).CPUPercent, 75);
}

TEST_F(MetricsTest, UnreadableSourcesLeaveZeros) {
  write("meminfo", "MemTotal: 10 kB\n");
  fs::remove(dir / "stat");
  src.disk_path = (dir / "no-such-volume").string();
  platform::CPUSampler sampler;
  auto m = platform::CollectMetrics(src, sampler);
  EXPECT_EQ(m.CPUPercent, 0);
  EXPECT_EQ(m.RAMTotal, 0u);
  EXPECT_EQ(m.RAMUsed, 0u);
  EXPECT_EQ(m.DiskTotal, 0u);
  auto rec = logs->find("failed to collect disk metrics");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, logger::Level::Warn);
  ASSERT_NE(rec->attr("error"), nullptr);
  EXPECT_NE(rec->attr("error")->text().find("no-such-volume"), std::string::npos);
}

TEST(SystemMetrics, JsonKeysInOrder) {
  platform::SystemMetrics m{12.5, 1, 2, 50, 3, 4, 75};
  EXPECT_EQ(core::dump(core::ojson(m)),
            R"({"cpuPercent":12.5,"ramUsed":1,"ramTotal":2,"ramPercent":50.0,"diskUsed":3,"diskTotal":4,)"
            R"("diskPercent":75.0})");
}

TEST(SelectIPv4, UpNonLoopbackIPv4InInterfaceOrder) {
  auto addr = [](int family, unsigned index, unsigned flags, const char* text) {
    platform::InterfaceAddress a;
    a.index = index;
    a.flags = flags;
    a.family = family;
    EXPECT_EQ(::inet_pton(family, text, a.addr), 1) << text;
    return a;
  };
  auto v4 = [&](unsigned index, unsigned flags, const char* text) { return addr(AF_INET, index, flags, text); };
  auto v6 = [&](unsigned index, unsigned flags, const char* text) { return addr(AF_INET6, index, flags, text); };
  const unsigned up = IFF_UP | IFF_RUNNING;
  struct Case {
    const char* name;
    std::vector<platform::InterfaceAddress> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"loopback and down left out",
       {v4(1, up | IFF_LOOPBACK, "127.0.0.1"), v4(2, 0, "10.0.0.9"), v4(3, up, "192.168.1.5")},
       {"192.168.1.5"}},
      {"ordered by interface, stable within one",
       {v4(3, up, "10.0.3.1"), v4(2, up, "10.0.2.1"), v4(2, up, "10.0.2.2"), v4(0, up, "10.0.9.9")},
       {"10.0.2.1", "10.0.2.2", "10.0.3.1", "10.0.9.9"}},
      {"IPv4-mapped IPv6 counts, plain IPv6 does not",
       {v6(2, up, "::ffff:172.16.0.4"), v6(2, up, "fe80::1"), v6(2, up, "2001:db8::1")},
       {"172.16.0.4"}},
      {"only IPv6", {v6(2, up, "2001:db8::1"), v6(1, up | IFF_LOOPBACK, "::1")}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::SelectIPv4(c.in), c.want) << c.name;
}

TEST_F(MetricsTest, CollectInfoDescribesThisHost) {
  auto info = platform::CollectInfo(src);
  EXPECT_EQ(info.OS, "linux");
  // The architecture this very program was built for, read from its own ELF header.
  Elf64_Ehdr header{};
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  ASSERT_TRUE(exe.read(reinterpret_cast<char*>(&header), sizeof header));
  Elf64_Half machine = header.e_machine;
  const std::map<Elf64_Half, std::string> arch = {{EM_X86_64, "amd64"}, {EM_AARCH64, "arm64"}};
  ASSERT_TRUE(arch.contains(machine)) << machine;
  EXPECT_EQ(info.Arch, arch.at(machine));
  EXPECT_FALSE(info.Hostname.empty());
  EXPECT_GT(info.CPUs, 0);
  EXPECT_EQ(info.RAM, 24683588ull * 1024);
  for (const auto& ip : info.IPs) EXPECT_NE(ip, "127.0.0.1");
}

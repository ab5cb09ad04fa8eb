#include "modules/monitoring/collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/file.h"

namespace tlx::modules::monitoring {
namespace {

namespace fs = std::filesystem;

TEST(Collector, ParsersOfProcFiles) {
  auto mounts = parseMounts(
      "/dev/vda / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n/dev/vdb /mnt/my\\040disk xfs rw 0 0\nshort line\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[2].Mountpoint, "/mnt/my disk");
  EXPECT_EQ(mounts[2].Fstype, "xfs");
  EXPECT_TRUE(skippedFstype("tmpfs"));
  EXPECT_TRUE(skippedFstype("overlay"));
  EXPECT_FALSE(skippedFstype("ext4"));

  const char* netdev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:  1000      10    1    0    0     0          0         0     1000      10    0    0    0     0       0  "
      "        0\n"
      "  eth0: 5000      50    2    0    0     0          0         0     7000      70    3    0    0     0       0  "
      "        0\n";
  auto net = parseNetDev(netdev);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->Recv, 6000u);
  EXPECT_EQ(net->Sent, 8000u);
  EXPECT_EQ(net->Errors, 6u);
  EXPECT_FALSE(parseNetDev("garbage"));

  const char* s1 = "cpu  10 0 10 80 0 0 0 0\ncpu0 5 0 5 40 0 0 0 0\ncpu1 5 0 5 40 0 0 0 0\n";
  const char* s2 = "cpu  40 0 10 110 0 0 0 0\ncpu0 35 0 5 40 0 0 0 0\ncpu1 5 0 5 70 0 0 0 0\n";
  auto busy = perCoreBusy(s1, s2);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, (std::vector<double>{100.0, 0.0}));
  EXPECT_EQ(*perCoreBusy("", s2), (std::vector<double>{0.0, 0.0}));  // first reading
  EXPECT_FALSE(perCoreBusy(s1, "cpu 1 2 3 4\n"));
}

TEST(Collector, FixtureProcAndTheRealHost) {
  auto root = fs::temp_directory_path() / ("tlx-mon-proc-" + std::to_string(::getpid()));
  fs::create_directories(root / "net");
  fs::create_directories(root / "123");
  fs::create_directories(root / "456");
  fs::create_directories(root / "self");
  ASSERT_TRUE(core::write_file((root / "meminfo").string(), "MemTotal: 1000 kB\nMemAvailable: 250 kB\n", 0644));
  ASSERT_TRUE(core::write_file((root / "uptime").string(), "12345.67 999.00\n", 0644));
  ASSERT_TRUE(core::write_file((root / "stat").string(), "cpu  1 0 1 8 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0\n", 0644));
  ASSERT_TRUE(core::write_file((root / "mounts").string(), "/dev/root / ext4 rw 0 0\nnone /dev/shm tmpfs rw 0 0\n"
                               "/dev/gone /nowhere/at/all ext4 rw 0 0\n", 0644));
  auto m = Collector({.proc_root = root.string()}).Collect();
  EXPECT_EQ(m.RAMTotal, 1024000u);
  EXPECT_EQ(m.RAMUsed, 768000u);
  EXPECT_DOUBLE_EQ(m.RAMPercent, 75.0);
  EXPECT_EQ(m.Uptime, 12345u);
  EXPECT_EQ(m.ProcessCount, 2);
  ASSERT_EQ(m.DiskMounts.size(), 1u);  // tmpfs left out, an unreadable one too
  EXPECT_EQ(m.DiskMounts[0].Mountpoint, "/");
  EXPECT_EQ(m.NetBytesSent, 0u);  // no net/dev: left at zero
  EXPECT_GT(m.DiskTotal, 0u);
  fs::remove_all(root);

  auto real = Collector().Collect();
  EXPECT_GT(real.RAMTotal, 0u);
  EXPECT_GT(real.ProcessCount, 1);
  EXPECT_GT(real.Uptime, 0u);
  ASSERT_TRUE(real.CPUPerCore);
  EXPECT_EQ(real.CPUPerCore->size(), static_cast<size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  core::ojson j = real;
  EXPECT_TRUE(j.contains("netBytesRecv"));
}

}  // namespace
}  // namespace tlx::modules::monitoring

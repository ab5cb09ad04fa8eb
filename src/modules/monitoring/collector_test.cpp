/*
 * Checks the /proc parsers on literal texts, the collector on a made-up proc directory and on the
 * real host, and the volume probe against a file system that hangs. HungVolume supplies the reader
 * for the probe: it blocks on one chosen path until released and counts the calls to it. The probe
 * tests use that count to show that a stuck mount is asked once, however often its usage is
 * wanted. The last test puts the same stuck mount under a whole collector.
 */
#include "modules/monitoring/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/file.h"
#include "support/log_capture.h"

namespace tlx::modules::monitoring {
namespace {

namespace fs = std::filesystem;

TEST(Collector, ParsersOfProcFiles) {
  auto mounts = parseMounts(
      "/dev/vda / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n/dev/vdb /mnt/my\\040disk xfs rw 0 0\nshort line\n");
  // "short line" has two fields and is dropped. The proc entry stays, because parseMounts does not
  // filter by type; that is left to the collector.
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
  // Received errors 1 + 2 and sent errors 0 + 3 over the two interfaces.
  EXPECT_EQ(net->Errors, 6u);
  EXPECT_FALSE(parseNetDev("garbage"));

  const char* s1 = "cpu  10 0 10 80 0 0 0 0\ncpu0 5 0 5 40 0 0 0 0\ncpu1 5 0 5 40 0 0 0 0\n";
  const char* s2 = "cpu  40 0 10 110 0 0 0 0\ncpu0 35 0 5 40 0 0 0 0\ncpu1 5 0 5 70 0 0 0 0\n";
  auto busy = perCoreBusy(s1, s2);
  ASSERT_TRUE(busy);
  // On cpu0 busy and total both grow by 30, which is 100 percent. On cpu1 only idle grows by 30,
  // which is 0.
  EXPECT_EQ(*busy, (std::vector<double>{100.0, 0.0}));
  EXPECT_EQ(*perCoreBusy("", s2), (std::vector<double>{0.0, 0.0}));  // first reading
  // Only the summary line is present, so there are no per-core figures to return.
  EXPECT_FALSE(perCoreBusy(s1, "cpu 1 2 3 4\n"));
}

TEST(Collector, FixtureProcAndTheRealHost) {
  auto root = fs::temp_directory_path() / ("tlx-mon-proc-" + std::to_string(::getpid()));
  fs::create_directories(root / "net");
  // The two numeric directories are the processes to be counted; "net" and "self" must not add to
  // ProcessCount.
  fs::create_directories(root / "123");
  fs::create_directories(root / "456");
  fs::create_directories(root / "self");
  ASSERT_TRUE(core::write_file((root / "meminfo").string(), "MemTotal: 1000 kB\nMemAvailable: 250 kB\n", 0644));
  ASSERT_TRUE(core::write_file((root / "uptime").string(), "12345.67 999.00\n", 0644));
  ASSERT_TRUE(core::write_file((root / "stat").string(), "cpu  1 0 1 8 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0\n", 0644));
  ASSERT_TRUE(core::write_file((root / "mounts").string(), "/dev/root / ext4 rw 0 0\nnone /dev/shm tmpfs rw 0 0\n"
                               "/dev/gone /nowhere/at/all ext4 rw 0 0\n", 0644));
  auto m = Collector({.proc_root = root.string()}).Collect(core::Context());
  // The file counts in kB: 1000 * 1024 = 1024000 bytes in all, and (1000 - 250) * 1024 = 768000 in
  // use, which is 75 percent.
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

  auto real = Collector().Collect(core::Context());
  EXPECT_GT(real.RAMTotal, 0u);
  EXPECT_GT(real.ProcessCount, 1);
  EXPECT_GT(real.Uptime, 0u);
  ASSERT_TRUE(real.CPUPerCore);
  // The fixture run above left a one-core text as the shared previous reading. A different core
  // count yields zeros and not a missing list, so the size still matches the host.
  EXPECT_EQ(real.CPUPerCore->size(), static_cast<size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  core::ojson j = real;
  EXPECT_TRUE(j.contains("netBytesRecv"));
}

// A file system that answers only when released, as a dead NFS server or a hung FUSE daemon.
struct HungVolume {
  // Guards the three fields below. The condition variable serves two waits: readers wait for the
  // release, and the destructor waits for the readers to leave.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0, inside = 0;
  // The probe's helpers may still be in the reader: they must be out before it goes.
  ~HungVolume() {
    // Without the release a reader still blocked here would never leave, and the wait below would
    // not end. This also covers a test that stops early at a failed assertion.
    release();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside == 0; });
  }
  VolumeProbe::Reader reader(const std::string& hung) {
    return [this, hung](const std::string& path) -> core::Result<DiskUsage> {
      std::unique_lock lk(mu);
      ++inside;
      if (path == hung) {
        // Counts only calls for the hung path; other paths pass straight through and are not
        // counted.
        ++calls;
        // The wait gives up the mutex, so reads of other paths can go on while this one hangs.
        cv.wait(lk, [&] { return released; });
      }
      --inside;
      // Wakes the destructor, which may be waiting for the last reader to leave.
      cv.notify_all();
      return DiskUsage{1000, 250, 750, 25};
    };
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(VolumeProbe, AMountThatDoesNotAnswerIsReportedNotWaitedFor) {
  using steady = std::chrono::steady_clock;
  testsupport::LogCapture logs;
  HungVolume nfs;
  // The fake is declared before the probe and so is destroyed after it, which keeps the reader's
  // captured pointer valid for as long as the probe exists.
  VolumeProbe probe(nfs.reader("/mnt/nfs"), std::chrono::milliseconds(200));
  core::Context ctx;
  // Compared with the logged message as a whole, so it must match the probe's text byte for byte,
  // including the UTF-8 dash.
  const char* stalled = "monitoring: Dateisystem antwortet nicht \xE2\x80\x94 wird uebersprungen, bis es wieder antwortet";

  auto t0 = steady::now();
  auto first = probe.usage(ctx, {"/", "/mnt/nfs", "/srv"});
  // The limit is 200 ms; the wide margin keeps a slow machine from failing the test.
  EXPECT_LT(steady::now() - t0, std::chrono::seconds(5));  // one limit for all, not one each
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0] && first[2]);
  ASSERT_FALSE(first[1]);
  EXPECT_TRUE(core::is<VolumeNotAnswering>(first[1].error()));
  EXPECT_THAT(first[1].error().text(), ::testing::StartsWith("statvfs /mnt/nfs: Dateisystem antwortet nicht"));
  EXPECT_EQ(probe.notAnswering(), std::vector<std::string>{"/mnt/nfs"});
  EXPECT_EQ(logs.attr(stalled, "mountpoint"), "/mnt/nfs");

  // Asked again while the first call is out: answered at once, no second call, no second warning.
  for (int i = 0; i < 3; ++i) {
    // The same mount twice in one request must also give two answers, one for each position.
    auto again = probe.usage(ctx, {"/mnt/nfs", "/mnt/nfs"});
    EXPECT_TRUE(core::is<VolumeNotAnswering>(again[0].error()));
    EXPECT_TRUE(core::is<VolumeNotAnswering>(again[1].error()));
  }
  {
    std::lock_guard lk(nfs.mu);
    EXPECT_EQ(nfs.calls, 1);
  }
  size_t warnings = 0;
  for (const auto& r : logs->records()) warnings += r.msg == stalled ? 1 : 0;
  EXPECT_EQ(warnings, 1u);

  // Once the call comes back the mount is asked again.
  nfs.release();
  const char* back = "monitoring: Dateisystem antwortet wieder";
  // The recovery is noticed in the background after the release, so the test polls for the message
  // for up to 500 * 20 ms = 10 seconds.
  for (int i = 0; i < 500 && !logs->find(back); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logs.attr(back, "mountpoint"), "/mnt/nfs");
  EXPECT_TRUE(probe.notAnswering().empty());
  EXPECT_TRUE(probe.usageOf(ctx, "/mnt/nfs"));
}

// Two checks of one mount at the same moment (a disk check beside the metrics): the second waits
// for the first one's call instead of calling the mount hung.
TEST(VolumeProbe, CallersAtTheSameMomentShareOneCall) {
  HungVolume slow;
  // A limit far above the 100 ms release delay, so that the second caller gets its answer from the
  // shared call and not from a timeout.
  VolumeProbe probe(slow.reader("/srv"), std::chrono::seconds(30));
  core::Context ctx;
  std::optional<core::Result<DiskUsage>> first;
  std::thread a([&] { first = probe.usageOf(ctx, "/srv"); });
  // Waits up to 500 * 2 ms = 1 second until the first call is inside the reader; otherwise the
  // second request might be the one that starts it.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(slow.mu);
      if (slow.calls == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::thread release([&] {
    // The delay gives the second request time to arrive while the first call is still out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow.release();
  });
  auto second = probe.usageOf(ctx, "/srv");
  // Joining comes before reading first, which the thread writes without a lock.
  a.join();
  release.join();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Total, 1000u);
  ASSERT_TRUE(first && *first);
  std::lock_guard lk(slow.mu);
  EXPECT_EQ(slow.calls, 1);
}

TEST(VolumeProbe, TheContextEndsTheWait) {
  HungVolume nfs;
  // With a limit of one hour, only the cancellation can end the wait within the test.
  VolumeProbe probe(nfs.reader("/mnt/nfs"), std::chrono::hours(1));
  core::Context ctx;
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  auto r = probe.usage(ctx, {"/", "/mnt/nfs"});
  cancel.join();
  // A path that answered before the cancellation keeps its result; only the open one reports
  // cancelled.
  EXPECT_TRUE(r[0]);
  ASSERT_FALSE(r[1]);
  EXPECT_TRUE(core::is(r[1].error(), core::ErrorKind::cancelled)) << r[1].error().text();
  nfs.release();
}

TEST(Collector, AHungMountIsLeftOutAndTheRestStillRead) {
  auto root = fs::temp_directory_path() / ("tlx-mon-hung-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ASSERT_TRUE(core::write_file((root / "mounts").string(),
                               "/dev/root / ext4 rw 0 0\nsrv:/export /mnt/nfs nfs4 rw 0 0\n/dev/vdb /srv xfs rw 0 0\n",
                               0644));
  HungVolume nfs;
  // Shared ownership lets the collector use this probe in place of the process-wide one and keeps
  // its memory of the stuck mount over all three cycles.
  auto probe = std::make_shared<const VolumeProbe>(nfs.reader("/mnt/nfs"), std::chrono::milliseconds(200));
  Collector c({.proc_root = root.string(), .volumes = probe});
  // The first cycle waits out the limit. Later ones find the call still pending, so the call count
  // checked below stays at 1.
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto m = c.Collect(core::Context());
    ASSERT_EQ(m.DiskMounts.size(), 2u);
    EXPECT_EQ(m.DiskMounts[0].Mountpoint, "/");
    EXPECT_EQ(m.DiskMounts[1].Mountpoint, "/srv");
    // The root path goes through the fake reader too, so its Total is the made-up 1000 and not
    // that of the real disk.
    EXPECT_EQ(m.DiskTotal, 1000u);
  }
  {
    std::lock_guard lk(nfs.mu);
    EXPECT_EQ(nfs.calls, 1);
  }
  nfs.release();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tlx::modules::monitoring

/*
 * Builds one metrics record from Windows system calls: processor times, memory, drives, network
 * counters, uptime and the process count. Each helper reports failure by an empty or zero result,
 * so one failing call does not stop the others. Per-core load is the difference between two
 * cumulative readings, the older of which is kept for the whole process. Drives are only listed
 * here; their sizes come from readVolumes, which asks the volume probe.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <psapi.h>

#include <algorithm>
#include <mutex>

#include "core/windows/win32.h"
#include "modules/monitoring/collector.h"
#include "platform/sysinfo.h"

namespace tlx::modules::monitoring {

namespace {

// Cumulative counters for one processor. Only the difference between two readings says anything
// about the current load.
struct CoreTimes {
  uint64_t busy = 0, total = 0;
};

// Kernel time includes idle time.
std::optional<std::vector<CoreTimes>> read_core_times() {
  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  const ULONG n = std::max<DWORD>(si.dwNumberOfProcessors, 1);
  std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> info(n);
  ULONG len = 0;
  NTSTATUS st = ::NtQuerySystemInformation(SystemProcessorPerformanceInformation, info.data(),
                                           static_cast<ULONG>(info.size() * sizeof info[0]), &len);
  // A negative status means failure. On success len tells how many bytes were filled, so the
  // result is sized from it and not from the processor count asked for.
  if (st < 0 || len < sizeof info[0]) return std::nullopt;
  std::vector<CoreTimes> out(len / sizeof info[0]);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& p = info[i];
    uint64_t idle = static_cast<uint64_t>(p.IdleTime.QuadPart);
    uint64_t kernel = static_cast<uint64_t>(p.KernelTime.QuadPart);
    uint64_t user = static_cast<uint64_t>(p.UserTime.QuadPart);
    out[i].total = kernel + user;
    // With kernel 90, idle 70 and user 10 the total is 100 and busy is 20 + 10 = 30. The
    // comparison keeps the unsigned difference from wrapping.
    out[i].busy = (kernel > idle ? kernel - idle : 0) + user;
  }
  return out;
}

// The previous per-processor reading, shared by every collector of the process.
std::mutex prev_mu;
// Guarded by prev_mu and empty until the first successful reading.
std::optional<std::vector<CoreTimes>> prev_cores;

// The first reading, or one with a changed processor count, gives 0.0 for each core and becomes
// the base for the next. A failed reading returns nullopt and leaves the stored one alone.
std::optional<std::vector<double>> per_core_busy() {
  auto now = read_core_times();
  if (!now) return std::nullopt;
  std::lock_guard lk(prev_mu);
  std::vector<double> out(now->size(), 0.0);
  if (prev_cores && prev_cores->size() == now->size()) {
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& a = (*prev_cores)[i];
      const auto& b = (*now)[i];
      // No progress or a counter that went back leaves 0.0, which avoids a division by zero and
      // unsigned wrap-around.
      if (b.total <= a.total || b.busy < a.busy) continue;
      out[i] = std::clamp(static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total) * 100.0,
                          0.0, 100.0);
    }
  }
  // Must come after the loop, since the move empties the reading that the loop compares.
  prev_cores = std::move(now);
  return out;
}

std::string drive_type_name(UINT type) {
  switch (type) {
    case DRIVE_FIXED: return "fixed";
    case DRIVE_REMOTE: return "remote";
    case DRIVE_REMOVABLE: return "removable";
    case DRIVE_CDROM: return "cdrom";
    case DRIVE_RAMDISK: return "ramdisk";
    // An empty name makes drives() leave the drive out.
    default: return {};
  }
}

// Drive roots from the drive list alone: GetDriveTypeW reads no medium and asks no server, so
// a dead network drive costs nothing here; its usage call goes through the probe.
std::vector<MountEntry> drives() {
  std::vector<MountEntry> out;
  wchar_t buf[512];
  DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buf)), buf);
  // A result as large as the buffer or larger is the size needed, and the buffer then holds no
  // usable list.
  if (n == 0 || n >= std::size(buf)) return out;
  // The buffer holds strings such as "C:\" one after another, each with its own terminator, and an
  // empty string ends the list.
  for (const wchar_t* p = buf; *p != L'\0'; p += wcslen(p) + 1) {
    std::string type = drive_type_name(::GetDriveTypeW(p));
    if (type.empty()) continue;
    std::string root = core::win32::narrow(p);
    // The root serves as both device and mount point, and the drive type takes the place of the
    // file system name.
    out.push_back({root, root, type});
  }
  return out;
}

std::optional<NetTotals> net_totals() {
  MIB_IF_TABLE2* table = nullptr;
  if (::GetIfTable2(&table) != NO_ERROR || table == nullptr) return std::nullopt;
  NetTotals t;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& r = table->Table[i];
    // Filter layers repeat the counters of the adapter beneath them.
    if (r.InterfaceAndOperStatusFlags.FilterInterface) continue;
    t.Recv += r.InOctets;
    t.Sent += r.OutOctets;
    t.Errors += r.InErrors + r.OutErrors;
  }
  ::FreeMibTable(table);
  return t;
}

int process_count() {
  std::vector<DWORD> pids(1024);
  for (;;) {
    DWORD bytes = 0;
    if (!::EnumProcesses(pids.data(), static_cast<DWORD>(pids.size() * sizeof(DWORD)), &bytes)) return 0;
    // EnumProcesses does not say when the array was too small, so a completely filled one counts
    // as cut off. If 1024 entries fill up, the call is repeated with 2048.
    if (bytes < pids.size() * sizeof(DWORD)) return static_cast<int>(bytes / sizeof(DWORD));
    pids.resize(pids.size() * 2);
  }
}

}  // namespace

SystemMetrics Collector::Collect(const core::Context& ctx) const {
  SystemMetrics m;
  m.Timestamp = src_.clock->now();
  m.CPUPercent = platform::CPUAuslastung();
  m.CPUPerCore = per_core_busy();
  MEMORYSTATUSEX ms{};
  // GlobalMemoryStatusEx fails unless the structure's size is set beforehand.
  ms.dwLength = sizeof ms;
  if (::GlobalMemoryStatusEx(&ms)) {
    m.RAMTotal = ms.ullTotalPhys;
    m.RAMUsed = ms.ullTotalPhys > ms.ullAvailPhys ? ms.ullTotalPhys - ms.ullAvailPhys : 0;
    m.RAMPercent = m.RAMTotal == 0 ? 0 : static_cast<double>(m.RAMUsed) / static_cast<double>(m.RAMTotal) * 100.0;
  }
  const std::vector<MountEntry> mounts = drives();
  readVolumes(ctx, mounts, m);
  if (auto n = net_totals()) {
    m.NetBytesSent = n->Sent;
    m.NetBytesRecv = n->Recv;
    m.NetErrors = n->Errors;
  }
  // The tick count is in milliseconds and the field holds whole seconds.
  m.Uptime = ::GetTickCount64() / 1000;
  m.ProcessCount = process_count();
  return m;
}

}  // namespace tlx::modules::monitoring

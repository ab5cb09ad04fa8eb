#include <windows.h>

#include "core/windows/win32.h"
#include "modules/monitoring/volume.h"

namespace tlx::modules::monitoring {

core::Result<DiskUsage> diskUsage(const std::string& path) {
  ULARGE_INTEGER avail{}, total{}, free_all{};
  if (!::GetDiskFreeSpaceExW(core::win32::widen(path).c_str(), &avail, &total, &free_all))
    return core::fail(core::win32::win_error("GetDiskFreeSpaceEx " + path, ::GetLastError()));
  DiskUsage u;
  u.Total = total.QuadPart;
  u.Used = total.QuadPart > free_all.QuadPart ? total.QuadPart - free_all.QuadPart : 0;
  // Like df: free is what this account may still write (quotas included).
  u.Free = avail.QuadPart;
  uint64_t usable = u.Used + u.Free;
  u.UsedPercent = usable == 0 ? 0 : static_cast<double>(u.Used) / static_cast<double>(usable) * 100.0;
  return u;
}

}  // namespace tlx::modules::monitoring

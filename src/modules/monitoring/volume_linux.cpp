#include <sys/statvfs.h>

#include <cerrno>

#include "modules/monitoring/volume.h"

namespace tlx::modules::monitoring {

core::Result<DiskUsage> diskUsage(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return core::fail(core::errno_error("statvfs " + path, errno));
  uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
  DiskUsage u;
  u.Total = static_cast<uint64_t>(v.f_blocks) * unit;
  u.Used = v.f_blocks > v.f_bfree ? static_cast<uint64_t>(v.f_blocks - v.f_bfree) * unit : 0;
  u.Free = static_cast<uint64_t>(v.f_bavail) * unit;
  uint64_t usable = u.Used + u.Free;
  u.UsedPercent = usable == 0 ? 0 : static_cast<double>(u.Used) / static_cast<double>(usable) * 100.0;
  return u;
}

}  // namespace tlx::modules::monitoring

#pragma once
// The larger system metrics record of the monitoring cycle: /proc and the mounts on Linux, the
// system calls and the drives on Windows.
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "modules/monitoring/types.h"
#include "modules/monitoring/volume.h"

namespace tlx::modules::monitoring {

struct MountEntry {
  std::string Device, Mountpoint, Fstype;
};

struct CollectorSources {
  std::string proc_root = "/proc";  // Linux only
#ifdef _WIN32
  std::string root_path = "C:\\";
#else
  std::string root_path = "/";  // the volume that stands in for "C:"
#endif
  const core::Clock* clock = &core::system_clock();
  std::shared_ptr<const VolumeProbe> volumes{};  // unset: VolumeProbe::shared()
};

class Collector {
 public:
  explicit Collector(CollectorSources src = {}) : src_(std::move(src)) {}
  // Never fails: a reading that cannot be taken leaves its fields at zero. A mount that does
  // not answer within the probe's limit is left out (the probe reports it); ctx ends the wait.
  SystemMetrics Collect(const core::Context& ctx) const;

 private:
  // The root volume and every mount at once, so that hung ones cost one limit in all.
  void readVolumes(const core::Context& ctx, const std::vector<MountEntry>& mounts, SystemMetrics& m) const;

  CollectorSources src_;
};

// Pseudo and in-memory file systems that the mount list leaves out.
bool skippedFstype(std::string_view fstype);

// /proc/mounts lines; octal escapes (\040 for a blank) are decoded.
std::vector<MountEntry> parseMounts(std::string_view text);

struct NetTotals {
  uint64_t Sent = 0, Recv = 0, Errors = 0;
};
// /proc/net/dev summed over all interfaces; nullopt when it is not that file.
std::optional<NetTotals> parseNetDev(std::string_view text);

// Per-processor busy percentages between two /proc/stat texts; nullopt when either lacks them.
std::optional<std::vector<double>> perCoreBusy(std::string_view before, std::string_view after);

}  // namespace tlx::modules::monitoring

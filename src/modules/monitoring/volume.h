#pragma once
// Volume usage without waiting on a file system that does not answer (a dead NFS server, a
// FUSE daemon that hangs): the calls run on helper threads under a time limit.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tlx::modules::monitoring {

struct DiskUsage {
  uint64_t Total = 0, Used = 0, Free = 0;
  double UsedPercent = 0;
};
// Usage as df reports it: free is what an unprivileged user may still write. It blocks for as
// long as the file system takes, for ever on a hung mount: call it through a VolumeProbe.
core::Result<DiskUsage> diskUsage(const std::string& path);

// On the error of a volume whose usage call did not come back within the probe's limit.
struct VolumeNotAnswering : core::ErrorDetail {};

class VolumeProbe {
 public:
  using Reader = std::function<core::Result<DiskUsage>(const std::string& path)>;
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  explicit VolumeProbe(Reader read = diskUsage, std::chrono::milliseconds limit = kDefaultLimit);

  // One result per path, in order, within the limit (at once when ctx ends). Every path gets
  // its call on a helper thread, all at the same time. A path whose earlier call is still out
  // is not asked again (at most one call per path is ever out) and reads as not answering.
  std::vector<core::Result<DiskUsage>> usage(const core::Context& ctx, const std::vector<std::string>& paths) const;
  core::Result<DiskUsage> usageOf(const core::Context& ctx, const std::string& path) const;

  // Paths whose call has been out for longer than the limit, sorted.
  std::vector<std::string> notAnswering() const;

  // The process's probe of the real file systems.
  static std::shared_ptr<const VolumeProbe> shared();

  struct State;

 private:
  std::shared_ptr<State> s_;  // shared with calls that outlive the probe
};

}  // namespace tlx::modules::monitoring

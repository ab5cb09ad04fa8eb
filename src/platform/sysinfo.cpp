#include "platform/sysinfo.h"

#include <algorithm>

namespace tlx::platform {

std::string_view HostOS() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string_view HostArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}

void to_json(core::ojson& j, const SystemMetrics& m) {
  j = core::ojson::object();
  j["cpuPercent"] = m.CPUPercent;
  j["ramUsed"] = m.RAMUsed;
  j["ramTotal"] = m.RAMTotal;
  j["ramPercent"] = m.RAMPercent;
  j["diskUsed"] = m.DiskUsed;
  j["diskTotal"] = m.DiskTotal;
  j["diskPercent"] = m.DiskPercent;
}

namespace {
uint64_t sum(const CPUTimes& t) {
  return t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
}
}  // namespace

double CPUSampler::Update(const std::optional<CPUTimes>& sample) {
  std::lock_guard lk(mu_);
  if (!sample) return last_;
  if (!prev_) {
    prev_ = sample;
    return 0;
  }
  // Signed deltas: counters that went backwards must not look like a huge busy interval.
  auto total = static_cast<int64_t>(sum(*sample) - sum(*prev_));
  auto idle = static_cast<int64_t>((sample->Idle + sample->Iowait) - (prev_->Idle + prev_->Iowait));
  prev_ = sample;
  if (total <= 0) return last_;
  // In double: with absurd counters total - idle overflows int64_t.
  double pct = (static_cast<double>(total) - static_cast<double>(idle)) / static_cast<double>(total) * 100.0;
  last_ = std::clamp(pct, 0.0, 100.0);
  return last_;
}

CPUSampler& SharedCPUSampler() {
  static CPUSampler sampler;
  return sampler;
}

}  // namespace tlx::platform

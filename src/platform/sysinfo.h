#pragma once
// Static system information, the metrics of every heartbeat and the shared CPU sampler.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tlx::platform {

struct SystemInfo {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  int CPUs = 0;
  uint64_t RAM = 0;  // bytes
  std::vector<std::string> IPs;
};

struct SystemMetrics {
  double CPUPercent = 0;
  uint64_t RAMUsed = 0;
  uint64_t RAMTotal = 0;
  double RAMPercent = 0;
  uint64_t DiskUsed = 0;
  uint64_t DiskTotal = 0;
  double DiskPercent = 0;
};

// cpuPercent, ramUsed, ramTotal, ramPercent, diskUsed, diskTotal, diskPercent.
void to_json(core::ojson& j, const SystemMetrics& m);

// Cumulative CPU times of the whole system, in clock ticks.
struct CPUTimes {
  uint64_t User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0;
};

// Utilisation between consecutive samples; safe to call from several threads.
class CPUSampler {
 public:
  // Feeds one sample (nullopt when it could not be read) and returns the percentage.
  double Update(const std::optional<CPUTimes>& sample);

 private:
  std::mutex mu_;
  std::optional<CPUTimes> prev_;
  double last_ = 0;
};

// Where the readers look; tests point them at fixture files.
struct Sources {
  std::string proc_root = "/proc";
  std::string disk_path = "/";  // the volume that stands in for "C:"
};

// The computer name; empty if it cannot be read.
std::string Hostname();
// This build's system and architecture as the wire names them: "linux"/"windows", "amd64"/"arm64".
std::string_view HostOS();
std::string_view HostArch();
// Never fails: fields that cannot be read stay empty or 0.
SystemInfo CollectInfo(const Sources& src = {});
// Never fails; a disk that cannot be read is logged and left at 0.
SystemMetrics CollectMetrics(const Sources& src, CPUSampler& sampler);
SystemMetrics CollectMetrics();

// The process-wide sampler that the heartbeat and the monitoring collector share.
CPUSampler& SharedCPUSampler();
double CPUAuslastung();

// Hand-written /proc parsers; they reject anything they do not understand.
std::optional<CPUTimes> ParseProcStat(std::string_view text);
struct MemInfo {
  uint64_t Total = 0;      // bytes
  uint64_t Available = 0;  // bytes
};
std::optional<MemInfo> ParseMeminfo(std::string_view text);

// One address of one interface, as getifaddrs reports it.
struct InterfaceAddress {
  unsigned index = 0;  // interface index; 0 when unknown
  unsigned flags = 0;  // IFF_*
  int family = 0;      // AF_INET, AF_INET6, ...
  unsigned char addr[16] = {};
};
// The IPv4 texts of up, non-loopback interfaces, ordered by interface index.
std::vector<std::string> SelectIPv4(std::vector<InterfaceAddress> addrs);

}  // namespace tlx::platform

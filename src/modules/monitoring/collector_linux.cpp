/*
 * Builds one metrics record from the files under proc_root, using the shared parsers for mounts,
 * network and per-core figures and the platform helpers for total CPU and memory. Each source is
 * read on its own, so a missing file leaves its fields at their defaults and the rest is still
 * filled. CPU load needs two readings, hence the previous stat text is kept for the whole process.
 */
#include <dirent.h>

#include <charconv>
#include <mutex>

#include "core/file.h"
#include "modules/monitoring/collector.h"
#include "platform/sysinfo.h"

namespace tlx::modules::monitoring {

namespace {

// The previous /proc/stat text, shared by every collector of the process.
std::mutex prev_stat_mu;
std::string prev_stat;

std::string_view first_field(std::string_view text) {
  auto b = text.find_first_not_of(" \t\n");
  if (b == std::string_view::npos) return {};
  text.remove_prefix(b);
  return text.substr(0, text.find_first_of(" \t\n"));
}

}  // namespace

SystemMetrics Collector::Collect(const core::Context& ctx) const {
  SystemMetrics m;
  m.Timestamp = src_.clock->now();
  const std::string& proc = src_.proc_root;
  auto stat = core::read_file(proc + "/stat");
  m.CPUPercent = platform::SharedCPUSampler().Update(stat ? platform::ParseProcStat(*stat) : std::nullopt);
  if (stat) {
    // Held over both the comparison and the replacement, so that another collector cannot swap the
    // text in between.
    std::lock_guard lk(prev_stat_mu);
    m.CPUPerCore = perCoreBusy(prev_stat, *stat);
    // A text without per-core lines does not replace the last good one.
    if (m.CPUPerCore) prev_stat = *stat;
  }
  if (auto text = core::read_file(proc + "/meminfo")) {
    if (auto mem = platform::ParseMeminfo(*text)) {
      m.RAMTotal = mem->Total;
      // Available above Total would wrap the unsigned difference, so it counts as nothing used.
      m.RAMUsed = mem->Total > mem->Available ? mem->Total - mem->Available : 0;
      m.RAMPercent = m.RAMTotal == 0 ? 0 : static_cast<double>(m.RAMUsed) / static_cast<double>(m.RAMTotal) * 100.0;
    }
  }
  std::vector<MountEntry> mounts;
  if (auto text = core::read_file(proc + "/mounts")) {
    for (auto& e : parseMounts(*text))
      if (!skippedFstype(e.Fstype)) mounts.push_back(std::move(e));
  }
  readVolumes(ctx, mounts, m);
  if (auto text = core::read_file(proc + "/net/dev")) {
    if (auto n = parseNetDev(*text)) {
      m.NetBytesSent = n->Sent;
      m.NetBytesRecv = n->Recv;
      m.NetErrors = n->Errors;
    }
  }
  if (auto text = core::read_file(proc + "/uptime")) {
    if (auto f = first_field(*text); !f.empty()) {
      double up = 0;
      // Parsing stops at the first character that is not part of the number, and the cast drops
      // the fraction: "12345.67" gives 12345.
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), up);
      if (ec == std::errc() && up >= 0) m.Uptime = static_cast<uint64_t>(up);
    }
  }
  if (DIR* dir = ::opendir(proc.c_str())) {
    while (auto* e = ::readdir(dir)) {
      // Process directories are named by their number alone, so entries such as "self" or "net"
      // are not counted.
      std::string_view n = e->d_name;
      if (!n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos) ++m.ProcessCount;
    }
    ::closedir(dir);
  }
  return m;
}

}  // namespace tlx::modules::monitoring

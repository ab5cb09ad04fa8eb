/*
 * Parses the texts of /proc/stat, /proc/mounts and /proc/net/dev and fills the disk part of a
 * metrics record. The parsers work on text alone and share small helpers that split it into lines
 * and fields without copying. readVolumes is the step that reaches outside: it sends the root path
 * and the mounts to the volume probe in one call and matches the answers by position.
 */
#include "modules/monitoring/collector.h"

#include <algorithm>
#include <charconv>

#include "core/file.h"
#include "core/strings.h"

namespace tlx::modules::monitoring {

namespace {

// The returned views point into the caller's text and must not outlive it. Runs of blanks and tabs
// count as one separator, so no field is empty.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    // A final newline adds no empty line: "a\nb\n" gives two lines, as does "a\nb".
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

std::optional<uint64_t> u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be a number that fits: an empty field, "12x" or an overflowing value
  // gives nullopt.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto d = s.substr(i + 1, 3);
      if (d.size() == 3 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal
        // digits after it is copied unchanged.
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct CoreTimes {
  uint64_t busy = 0, total = 0;
};

std::optional<std::vector<CoreTimes>> per_core_times(std::string_view stat) {
  std::vector<CoreTimes> out;
  for (auto line : lines(stat)) {
    auto f = fields(line);
    // The plain "cpu" line is the sum over all processors and would count as an extra core.
    if (f.empty() || !f[0].starts_with("cpu") || f[0] == "cpu") continue;
    if (f.size() < 5) return std::nullopt;
    CoreTimes t;
    // Stops after the eighth counter because the guest times that follow are already contained in
    // user and nice. For "cpu0 5 0 5 40" the total is 50 and busy is 10.
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      auto v = u64(f[i]);
      if (!v) return std::nullopt;
      t.total += *v;
      if (i != 4 && i != 5) t.busy += *v;  // idle and iowait
    }
    out.push_back(t);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool skippedFstype(std::string_view fstype) {
  static constexpr std::string_view kSkipped[] = {
      "tmpfs",      "devtmpfs", "overlay",   "squashfs", "proc",  "sysfs",  "devpts",
      "cgroup",     "cgroup2",  "pstore",    "securityfs", "bpf", "tracefs", "configfs",
      "fusectl",    "hugetlbfs", "mqueue",   "debugfs",  "autofs", "nsfs",  "ramfs"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), fstype) != std::end(kSkipped);
}

std::vector<MountEntry> parseMounts(std::string_view text) {
  std::vector<MountEntry> out;
  for (auto line : lines(text)) {
    auto f = fields(line);
    if (f.size() < 3) continue;
    out.push_back({unescape_octal(f[0]), unescape_octal(f[1]), std::string(f[2])});
  }
  return out;
}

std::optional<NetTotals> parseNetDev(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 2 || ls[1].find("bytes") == std::string_view::npos) return std::nullopt;
  NetTotals t;
  for (size_t i = 2; i < ls.size(); ++i) {
    // Splitting at the colon matters because a large counter may follow the interface name without
    // a blank.
    auto colon = ls[i].find(':');
    if (colon == std::string_view::npos) continue;
    auto f = fields(ls[i].substr(colon + 1));
    // Fields 0 and 2 are received bytes and errors, 8 and 10 the sent ones. One malformed line
    // rejects the whole text, so a partial sum is never returned.
    if (f.size() < 11) return std::nullopt;
    auto rb = u64(f[0]), re = u64(f[2]), sb = u64(f[8]), se = u64(f[10]);
    if (!rb || !re || !sb || !se) return std::nullopt;
    t.Recv += *rb;
    t.Sent += *sb;
    t.Errors += *re + *se;
  }
  return t;
}

// Only an unusable second text gives nullopt. If busy goes from 10 to 40 while the total goes from
// 50 to 80, the core was 30 / 30 = 100 percent busy.
std::optional<std::vector<double>> perCoreBusy(std::string_view before, std::string_view after) {
  auto a = per_core_times(before), b = per_core_times(after);
  if (!b) return std::nullopt;
  std::vector<double> out(b->size(), 0.0);
  if (!a || a->size() != b->size()) return out;  // the first reading has nothing to compare with
  for (size_t i = 0; i < out.size(); ++i) {
    auto& x = (*a)[i];
    auto& y = (*b)[i];
    // Counters that stood still or ran backwards leave the core at 0.0; going on would divide by
    // zero or wrap the unsigned difference.
    if (y.total <= x.total || y.busy < x.busy) continue;
    double pct = static_cast<double>(y.busy - x.busy) / static_cast<double>(y.total - x.total) * 100.0;
    out[i] = std::clamp(pct, 0.0, 100.0);
  }
  return out;
}

void Collector::readVolumes(const core::Context& ctx, const std::vector<MountEntry>& mounts, SystemMetrics& m) const {
  // The root path goes first, so usage[0] belongs to it and usage[i + 1] to mounts[i]. Keep both
  // loops in step with this order.
  std::vector<std::string> paths{src_.root_path};
  for (const auto& e : mounts) paths.push_back(e.Mountpoint);
  const auto& volumes = src_.volumes ? src_.volumes : VolumeProbe::shared();
  auto usage = volumes->usage(ctx, paths);
  if (const auto& d = usage[0]) {
    m.DiskUsed = d->Used;
    m.DiskTotal = d->Total;
    m.DiskPercent = d->UsedPercent;
  }
  for (size_t i = 0; i < mounts.size(); ++i) {
    const auto& d = usage[i + 1];
    if (!d || d->Total == 0) continue;
    const auto& e = mounts[i];
    m.DiskMounts.push_back({e.Mountpoint, e.Device, e.Fstype, d->Total, d->Used, d->Free, d->UsedPercent});
  }
}

}  // namespace tlx::modules::monitoring

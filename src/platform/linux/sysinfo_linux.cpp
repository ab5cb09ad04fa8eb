#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ifaddrs.h>
#include <limits>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/file.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "platform/sysinfo.h"

namespace tlx::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Next blank-separated token of s, advancing s past it; empty at the end.
std::string_view next_token(std::string_view& s) {
  size_t b = 0;
  while (b < s.size() && is_blank(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !is_blank(s[e])) ++e;
  auto tok = s.substr(b, e - b);
  s.remove_prefix(e);
  return tok;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

std::optional<MemInfo> read_meminfo(const Sources& src) {
  auto text = core::read_file(src.proc_root + "/meminfo");
  if (!text) return std::nullopt;
  return ParseMeminfo(*text);
}

std::optional<CPUTimes> read_cpu(const Sources& src) {
  auto text = core::read_file(src.proc_root + "/stat");
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

const char* host_arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  static const std::string machine = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
  }();
  return machine.c_str();
#endif
}

std::vector<InterfaceAddress> list_addresses() {
  std::vector<InterfaceAddress> out;
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return out;
  for (auto* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.index = ifa->ifa_name != nullptr ? ::if_nametoindex(ifa->ifa_name) : 0;
    a.flags = ifa->ifa_flags;
    a.family = ifa->ifa_addr->sa_family;
    if (a.family == AF_INET) {
      std::memcpy(a.addr, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    } else if (a.family == AF_INET6) {
      std::memcpy(a.addr, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace

std::optional<CPUTimes> ParseProcStat(std::string_view text) {
  std::string_view line = first_line(text);
  if (next_token(line) != "cpu") return std::nullopt;
  // Order on the line: user nice system idle iowait irq softirq steal [guest guest_nice].
  CPUTimes t;
  uint64_t* slots[] = {&t.User, &t.Nice, &t.System, &t.Idle, &t.Iowait, &t.Irq, &t.Softirq, &t.Steal};
  size_t n = 0;
  for (auto tok = next_token(line); !tok.empty() && n < 8; tok = next_token(line), ++n) {
    auto v = parse_u64(tok);
    if (!v) return std::nullopt;
    *slots[n] = *v;
  }
  // Kernels before 2.6 wrote only the first four; fewer is not a CPU line.
  if (n < 4) return std::nullopt;
  return t;
}

std::optional<MemInfo> ParseMeminfo(std::string_view text) {
  std::optional<uint64_t> total, avail;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::optional<uint64_t>* slot = key == "MemTotal" ? &total : key == "MemAvailable" ? &avail : nullptr;
    if (slot == nullptr) continue;
    std::string_view rest = line.substr(colon + 1);
    auto v = parse_u64(next_token(rest));
    auto unit = next_token(rest);
    if (!v || !next_token(rest).empty()) return std::nullopt;
    if (unit == "kB") {
      if (*v > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
      *v *= 1024;
    } else if (!unit.empty()) {
      return std::nullopt;
    }
    *slot = v;
  }
  if (!total || !avail) return std::nullopt;
  return MemInfo{*total, *avail};
}

std::vector<std::string> SelectIPv4(std::vector<InterfaceAddress> addrs) {
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Unknown indexes go last so that known interfaces keep their order.
  std::stable_sort(addrs.begin(), addrs.end(), [](const auto& a, const auto& b) {
    return (a.index == 0 ? ~0u : a.index) < (b.index == 0 ? ~0u : b.index);
  });
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if ((a.flags & IFF_UP) == 0 || (a.flags & IFF_LOOPBACK) != 0) continue;
    const unsigned char* v4 = nullptr;
    if (a.family == AF_INET) {
      v4 = a.addr;
    } else if (a.family == AF_INET6 && std::memcmp(a.addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      v4 = a.addr + 12;
    }
    if (v4 == nullptr) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, v4, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  return out;
}

std::string Hostname() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

SystemInfo CollectInfo(const Sources& src) {
  SystemInfo info;
  info.Hostname = Hostname();
  info.OS = "linux";
  info.Arch = host_arch();
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info.CPUs = cpus > 0 ? static_cast<int>(cpus) : 0;
  if (auto mem = read_meminfo(src)) info.RAM = mem->Total;
  info.IPs = SelectIPv4(list_addresses());
  return info;
}

SystemMetrics CollectMetrics(const Sources& src, CPUSampler& sampler) {
  SystemMetrics m;
  m.CPUPercent = sampler.Update(read_cpu(src));

  if (auto mem = read_meminfo(src)) {
    m.RAMTotal = mem->Total;
    m.RAMUsed = mem->Total > mem->Available ? mem->Total - mem->Available : 0;
    m.RAMPercent = percent(m.RAMUsed, m.RAMTotal);
  }

  struct statvfs vfs {};
  if (::statvfs(src.disk_path.c_str(), &vfs) != 0) {
    logger::warn("failed to collect disk metrics", {{"error", core::errno_error("statvfs " + src.disk_path, errno)}});
    return m;
  }
  uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  m.DiskTotal = static_cast<uint64_t>(vfs.f_blocks) * unit;
  m.DiskUsed = vfs.f_blocks > vfs.f_bfree ? static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * unit : 0;
  m.DiskPercent = percent(m.DiskUsed, m.DiskTotal);
  return m;
}

SystemMetrics CollectMetrics() { return CollectMetrics(Sources{}, SharedCPUSampler()); }

double CPUAuslastung() { return SharedCPUSampler().Update(read_cpu(Sources{})); }

}  // namespace tlx::platform

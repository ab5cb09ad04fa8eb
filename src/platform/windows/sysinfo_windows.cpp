// System information and metrics from Win32. Sources name Linux files and are not used here; the
// volume is always "C:".
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <map>

#include "core/windows/win32.h"
#include "logger/logger.h"
#include "platform/sysinfo.h"

namespace tlx::platform {

namespace {

uint64_t to_u64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// Kernel time includes idle time; user, system and idle are what Windows counts.
std::optional<CPUTimes> read_cpu() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  CPUTimes t;
  t.Idle = to_u64(idle);
  t.User = to_u64(user);
  uint64_t k = to_u64(kernel);
  t.System = k > t.Idle ? k - t.Idle : 0;
  return t;
}

std::optional<MemInfo> read_memory() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!::GlobalMemoryStatusEx(&ms)) return std::nullopt;
  return MemInfo{ms.ullTotalPhys, ms.ullAvailPhys};
}

const char* host_arch() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "amd64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "386";
    default:
      return "unknown";
  }
}

// IPv4 addresses of up, non-loopback adapters, ordered by interface index.
std::vector<std::string> list_ipv4() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  std::multimap<unsigned, std::string> by_index;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
        by_index.emplace(a->IfIndex == 0 ? ~0u : static_cast<unsigned>(a->IfIndex), text);
    }
  }
  std::vector<std::string> out;
  for (auto& [index, ip] : by_index) out.push_back(std::move(ip));
  return out;
}

}  // namespace

std::string Hostname() {
  wchar_t name[256] = {};
  DWORD n = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &n)) return {};
  return core::win32::narrow(std::wstring_view(name, n));
}

SystemInfo CollectInfo(const Sources&) {
  SystemInfo info;
  info.Hostname = Hostname();
  info.OS = "windows";
  info.Arch = host_arch();
  info.CPUs = static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  if (auto mem = read_memory()) info.RAM = mem->Total;
  info.IPs = list_ipv4();
  return info;
}

SystemMetrics CollectMetrics(const Sources&, CPUSampler& sampler) {
  SystemMetrics m;
  m.CPUPercent = sampler.Update(read_cpu());
  if (auto mem = read_memory()) {
    m.RAMTotal = mem->Total;
    m.RAMUsed = mem->Total > mem->Available ? mem->Total - mem->Available : 0;
    m.RAMPercent = percent(m.RAMUsed, m.RAMTotal);
  }
  ULARGE_INTEGER avail{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(L"C:\\", &avail, &total, &free)) {
    logger::warn("failed to collect disk metrics", {{"error", core::win32::win_error("GetDiskFreeSpaceEx C:", ::GetLastError())}});
    return m;
  }
  m.DiskTotal = total.QuadPart;
  m.DiskUsed = total.QuadPart > free.QuadPart ? total.QuadPart - free.QuadPart : 0;
  m.DiskPercent = percent(m.DiskUsed, m.DiskTotal);
  return m;
}

SystemMetrics CollectMetrics() { return CollectMetrics(Sources{}, SharedCPUSampler()); }

double CPUAuslastung() { return SharedCPUSampler().Update(read_cpu()); }

}  // namespace tlx::platform

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "beendeschutz/dienst.h"
#include "core/windows/win32.h"
#include "platform/service.h"

namespace tlx::beendeschutz {

namespace {

using core::win32::widen;

// The listener table of one address family, or nothing when it cannot be read.
std::vector<char> tabelle(ULONG familie) {
  std::vector<char> puffer(16 * 1024);
  for (int versuch = 0; versuch < 4; ++versuch) {
    ULONG groesse = static_cast<ULONG>(puffer.size());
    DWORD r = ::GetExtendedTcpTable(puffer.data(), &groesse, FALSE, familie, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) {
      puffer.resize(groesse + 1024);
      continue;
    }
    if (r != NO_ERROR) return {};
    return puffer;
  }
  return {};
}

bool v6_erreicht_loopback(const UCHAR (&a)[16]) {
  static const UCHAR null[16] = {};
  static const UCHAR eins[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, null, 16) == 0 || std::memcmp(a, eins, 16) == 0) return true;
  static const UCHAR mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, mapped, 12) != 0) return false;
  return (a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1) || (a[12] | a[13] | a[14] | a[15]) == 0;
}

// The processes that listen where connections to 127.0.0.1:port arrive: 127.0.0.1, the wildcard
// address, ::, ::1 and their IPv4-mapped forms. Rows without a process id are left out (Wine
// gives 0 for every socket).
std::vector<DWORD> lauscher_pids(int port) {
  std::vector<DWORD> out;
  if (auto v4 = tabelle(AF_INET); !v4.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& z = t->table[i];
      if (::ntohs(static_cast<u_short>(z.dwLocalPort)) != port || z.dwOwningPid == 0) continue;
      if (z.dwLocalAddr == ::htonl(INADDR_LOOPBACK) || z.dwLocalAddr == ::htonl(INADDR_ANY)) out.push_back(z.dwOwningPid);
    }
  }
  if (auto v6 = tabelle(AF_INET6); !v6.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& z = t->table[i];
      if (::ntohs(static_cast<u_short>(z.dwLocalPort)) != port || z.dwOwningPid == 0) continue;
      if (v6_erreicht_loopback(z.ucLocalAddr)) out.push_back(z.dwOwningPid);
    }
  }
  return out;
}

// The running service's process; nullopt when it is not installed, not running or not readable.
std::optional<DWORD> dienst_pid() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return std::nullopt;
  std::optional<DWORD> pid;
  if (SC_HANDLE h = ::OpenServiceW(scm, widen(platform::kDienstName).c_str(), SERVICE_QUERY_STATUS); h != nullptr) {
    SERVICE_STATUS_PROCESS s{};
    DWORD n = 0;
    if (::QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &n) &&
        s.dwCurrentState != SERVICE_STOPPED && s.dwProcessId != 0) {
      pid = s.dwProcessId;
    }
    ::CloseServiceHandle(h);
  }
  ::CloseServiceHandle(scm);
  return pid;
}

std::optional<std::wstring> sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::wstring s(text);
  ::LocalFree(text);
  return s;
}

// The owner a file gets when this process makes one (the token's default owner, which for the
// local system account is the administrators' group, not the account itself).
std::optional<std::wstring> prozess_besitzer(DWORD pid) {
  core::win32::Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!p.valid()) return std::nullopt;
  HANDLE roh = nullptr;
  if (!::OpenProcessToken(p.get(), TOKEN_QUERY, &roh)) return std::nullopt;
  core::win32::Handle token(roh);
  DWORD n = 0;
  ::GetTokenInformation(token.get(), TokenOwner, nullptr, 0, &n);
  if (n == 0) return std::nullopt;
  std::vector<BYTE> buf(n);
  if (!::GetTokenInformation(token.get(), TokenOwner, buf.data(), n, &n)) return std::nullopt;
  return sid_text(reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner);
}

std::optional<std::wstring> datei_besitzer(const std::string& pfad) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(widen(pfad).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  auto s = sid_text(owner);
  ::LocalFree(sd);
  return s;
}

}  // namespace

// While the service runs, every listener on the port must be its process. Otherwise (an agent run
// from a console) each listener's default owner must be the owner of tray-info.json, as the
// account check on Linux.
core::Status PortGehoertDemDienst(const std::string& tray_info_pfad, int port) {
  auto lauscher = lauscher_pids(port);
  if (lauscher.empty()) return {};
  auto fremd = [&] {
    return core::fail("Dienst nicht erreichbar (Freigabe-Port " + std::to_string(port) + " gehoert nicht dem Dienst)");
  };
  auto dienst = dienst_pid();
  auto datei = dienst ? std::nullopt : datei_besitzer(tray_info_pfad);
  for (DWORD pid : lauscher) {
    if (dienst) {
      if (*dienst != pid) return fremd();
      continue;
    }
    auto besitzer = prozess_besitzer(pid);
    if (besitzer && datei && *besitzer != *datei) return fremd();
  }
  return {};
}

}  // namespace tlx::beendeschutz

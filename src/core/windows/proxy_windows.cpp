#include <windows.h>
#include <winhttp.h>

#include "core/proxy.h"
#include "core/windows/win32.h"

namespace tlx::core {

std::optional<SystemProxySetting> system_proxy_setting() {
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
  std::optional<SystemProxySetting> out;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr && *info.lpszProxy != L'\0') {
    out = SystemProxySetting{win32::narrow(info.lpszProxy),
                             info.lpszProxyBypass != nullptr ? win32::narrow(info.lpszProxyBypass) : std::string()};
  }
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  return out;
}

}  // namespace tlx::core

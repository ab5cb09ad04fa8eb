// Sets the WinHTTP default proxy of the Wine prefix (what `netsh winhttp set proxy` does on
// Windows; Wine's netsh does nothing), then prints the proxy the agent's policy takes from it for
// a URL, so that the test sees the reading side too.
//   winhttp_proxy.exe PROXY BYPASS HOST PORT
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <string>

#include "core/proxy.h"
#include "core/windows/win32.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: winhttp_proxy.exe PROXY BYPASS HOST PORT\n");
    return 2;
  }
  std::wstring proxy = tlx::core::win32::widen(argv[1]), bypass = tlx::core::win32::widen(argv[2]);
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.data(), bypass.data()};
  if (!::WinHttpSetDefaultProxyConfiguration(&info)) {
    std::fprintf(stderr, "WinHttpSetDefaultProxyConfiguration failed (%lu)\n", ::GetLastError());
    return 1;
  }
  std::printf("proxy for %s:%s: %s\n", argv[3], argv[4], tlx::core::proxy_for(false, argv[3], argv[4]).c_str());
  return 0;
}

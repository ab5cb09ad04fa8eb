// What the module needs of a Windows host.
#include <windows.h>

#include "core/clock.h"
#include "core/windows/win32.h"
#include "modules/system_updates/system_updates.h"

namespace tlx::modules::system_updates {

std::string eigenesSystem() { return "windows"; }

// From the system directory, never through PATH: a service's PATH may hold folders that others
// can write to.
std::string systemProgramm(const std::string& name) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return name + ".exe";
  std::string sys = core::win32::narrow(std::wstring(dir, n));
  if (name == "powershell") return sys + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  return sys + "\\" + name + ".exe";
}

core::Result<core::SysTime> hostBootZeit() {
  auto seit = std::chrono::milliseconds(::GetTickCount64());
  return core::system_clock().now() - std::chrono::duration_cast<core::SysTime::duration>(seit);
}

}  // namespace tlx::modules::system_updates

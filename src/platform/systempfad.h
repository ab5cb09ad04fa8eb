#pragma once
// System-wide places the agent writes (the unit folder, systemd's runtime folder, the autostart
// folder): below the folder that TLX_DEV_SYSTEM_ROOT names, when it is set, so that tests run the
// real executable without touching the machine.
#include <cstdlib>
#include <string>
#include <string_view>

namespace tlx::platform {

inline constexpr const char* kSystemWurzelVariable = "TLX_DEV_SYSTEM_ROOT";

inline std::string SystemPfad(std::string_view pfad) {
  const char* wurzel = std::getenv(kSystemWurzelVariable);
  if (wurzel == nullptr || *wurzel == '\0') return std::string(pfad);
  std::string w = wurzel;
  while (!w.empty() && w.back() == '/') w.pop_back();
  return w + std::string(pfad);
}

}  // namespace tlx::platform

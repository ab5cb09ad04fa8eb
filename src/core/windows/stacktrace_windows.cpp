#include <windows.h>

#include <cstdio>

#include "core/stacktrace.h"

namespace tlx::core {

// Addresses relative to the executable's base: a static build has no symbols at run time, and
// these resolve with addr2line against the build's unstripped copy.
std::string stack_text() {
  void* frames[64];
  USHORT n = ::CaptureStackBackTrace(0, 64, frames, nullptr);
  auto base = reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr));
  std::string out;
  char line[64];
  for (USHORT i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "telvarinox-agent.exe+0x%llx\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
    out += line;
  }
  return out;
}

}  // namespace tlx::core

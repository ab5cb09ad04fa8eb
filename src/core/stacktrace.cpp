#include "core/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace tlx::core {

std::string stack_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  if (names == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace tlx::core

#include "core/memory.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(_WIN32)
#include <malloc.h>
#endif

namespace tlx::core {

void bound_retained_memory() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kGrosserPuffer));
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  bool given = std::getenv("MALLOC_ARENA_MAX") != nullptr ||
               (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr);
  if (!given) ::mallopt(M_ARENA_MAX, kArenen);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#elif defined(_WIN32)
  ::_heapmin();
#endif
}

}  // namespace tlx::core

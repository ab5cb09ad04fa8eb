#include "core/memory.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <malloc.h>
#endif

#include <cstdint>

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

#if defined(__GLIBC__)
namespace {

// Segments the loader mapped from the file without write access: nothing in them differs from
// the file, so dropping their pages loses nothing. The relocated, then write-protected part
// (RELRO) lies in a writable segment and is left alone.
int drop_read_only_segments(dl_phdr_info* info, size_t, void*) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    uintptr_t hi = (lo + ph.p_filesz) & ~(page - 1);
    lo = (lo + page - 1) & ~(page - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
  }
  return 1;  // the first object is the executable; the libraries are not ours
}

}  // namespace
#endif

void release_start_code() {
#if defined(__GLIBC__)
  ::dl_iterate_phdr(drop_read_only_segments, nullptr);
#endif
}

}  // namespace tlx::core

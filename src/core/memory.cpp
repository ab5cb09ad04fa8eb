#include "core/memory.h"

#if defined(__GLIBC__)
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// One mapping of /proc/self/smaps: its range, whether it may be dropped.
struct Mapping {
  uintptr_t lo = 0, hi = 0;
  bool from_file_read_only = false;  // private, not writable, backed by a file
  bool copied = false;               // has pages of its own (written once, e.g. relocated code)
};

std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo = 0, hi = 0, inode = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*x %*x:%*x %lu %n", &lo, &hi, perms, &inode, &path_at) >= 4) {
      Mapping m{lo, hi};
      m.from_file_read_only = inode != 0 && perms[1] == '-' && perms[3] == 'p' && line[path_at] == '/';
      out.push_back(m);
    } else if (!out.empty() && std::strncmp(line, "Anonymous:", 10) == 0) {
      out.back().copied = std::strtol(line + 10, nullptr, 10) != 0;
    }
  }
  std::fclose(f);
  return out;
}

// Runs while the loader's lock is held, so that no library is mapped or unmapped meanwhile.
int drop_clean_file_pages(dl_phdr_info*, size_t, void*) {
  for (const auto& m : mappings()) {
    // A page of its own is the only copy of what was written to it: such a mapping stays whole.
    if (!m.from_file_read_only || m.copied) continue;
    ::madvise(reinterpret_cast<void*>(m.lo), m.hi - m.lo, MADV_DONTNEED);
  }
  return 1;  // once, not per loaded object
}

}  // namespace
#endif

void release_mapped_file_pages() {
#if defined(__GLIBC__)
  ::dl_iterate_phdr(drop_clean_file_pages, nullptr);
#endif
}

}  // namespace tlx::core

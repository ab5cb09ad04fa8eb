#pragma once
// Giving memory back to the system: after a large message or reply was handled, and the pages
// of code and constants that only the start needed.

#include <cstddef>

namespace tlx::core {

// From this size on, a buffer that was freed is worth giving back at once.
inline constexpr size_t kGrosserPuffer = 256 * 1024;

// Allocator arenas of a long-running process (glibc): the main one and one that every other
// thread shares. glibc otherwise adds an arena whenever a thread finds the others busy, up to
// eight per core, and keeps each with its free memory for good; the agent's short tasks made
// that a slow, steady rise. An arena count set in the environment (MALLOC_ARENA_MAX or
// GLIBC_TUNABLES) is left as it is.
inline constexpr int kArenen = 2;

// At the start of a long-running process, before its first thread: every block from
// kGrosserPuffer on is mapped on its own and goes back to the system when freed (glibc raises
// that threshold by itself after each large free, and then keeps such blocks in its arenas for
// good); the arenas are bounded to kArenen.
void bound_retained_memory();

// Returns the free memory of every allocator arena to the system (glibc: malloc_trim). The many
// small blocks of a large parsed document stay in the arenas otherwise, and with them the
// resident size of its peak. Costs a walk over the heap: only after large work.
void release_free_memory();

// Once the start is over: the pages that this process maps from files and never wrote (code and
// constants of the executable and of every library) leave its mappings. They stay in the page
// cache, and whatever is still used is mapped again on its first use, so that what stays
// mapped is what the running process uses, not what its start or a rare task once touched.
// A mapping with a page of its own (written, as relocated code is) is left whole. Linux; elsewhere
// nothing.
void release_mapped_file_pages();

}  // namespace tlx::core

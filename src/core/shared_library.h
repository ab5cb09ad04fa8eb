#pragma once
// Libraries that only some commands need are opened on their first use, not at start: an idle
// agent then maps neither them nor what they pull in. Linux only; the Windows build links its
// libraries in.
#include <cstddef>
#include <initializer_list>
#include <type_traits>

#include "core/error.h"

namespace tlx::core {

// One function of a library and the pointer it is stored in.
struct LibrarySymbol {
  const char* name;
  void* slot;  // the address of a function pointer
  size_t size;
};

template <class F>
  requires std::is_pointer_v<F>
LibrarySymbol symbol(F& slot, const char* name) {
  return {name, &slot, sizeof slot};
}

// Opens the library (it stays open for the rest of the process) and fills every slot with the
// function of its name. All or nothing: on failure every slot is null and the error names the
// library, or the first function it lacks.
Status open_library(const char* soname, std::initializer_list<LibrarySymbol> symbols);

}  // namespace tlx::core

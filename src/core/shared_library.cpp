#include "core/shared_library.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace tlx::core {

Status open_library(const char* soname, std::initializer_list<LibrarySymbol> symbols) {
  auto clear = [&] {
    for (const auto& s : symbols) std::memset(s.slot, 0, s.size);
  };
  clear();
  // RTLD_LOCAL: its names stay out of the global scope, where later libraries would bind to them.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return fail(std::string(soname) + " could not be loaded" + (why != nullptr ? std::string(": ") + why : ""));
  }
  for (const auto& s : symbols) {
    void* f = ::dlsym(lib, s.name);
    if (f == nullptr || s.size != sizeof f) {
      clear();
      ::dlclose(lib);
      return fail(std::string(soname) + " has no " + s.name);
    }
    std::memcpy(s.slot, &f, sizeof f);
  }
  return {};
}

}  // namespace tlx::core

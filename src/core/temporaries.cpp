#include <cctype>
#include <filesystem>

#include "core/file.h"

namespace tlx::core {

// The unique suffix: six characters on Linux (mkostemp), eight on Windows.
bool is_atomic_temporary(std::string_view name) {
  auto at = name.rfind(".tmp.");
  if (at == std::string_view::npos || at == 0) return false;
  auto suffix = name.substr(at + 5);
  if (suffix.size() < 6 || suffix.size() > 8) return false;
  for (char c : suffix)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

size_t remove_atomic_temporaries(const std::string& dir) {
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!is_atomic_temporary(it->path().filename().string()) || !it->is_regular_file(kind)) continue;
    std::error_code gone;
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace tlx::core

#pragma once
// Removing a module's directory tree.
#include <string>

#include "core/error.h"

namespace tlx::core {

// Removes path with everything below it; a missing path counts as removed. Refuses the root and
// top-level directories ("/", "/var"): a setting that names one must not empty the host.
Status remove_tree(const std::string& path);

}  // namespace tlx::core

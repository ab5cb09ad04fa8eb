#include "core/env.h"

#include <cstdlib>

namespace tlx::core {

void set_env(const std::string& key, const std::string& value) { ::setenv(key.c_str(), value.c_str(), 1); }

void unset_env(const std::string& key) { ::unsetenv(key.c_str()); }

}  // namespace tlx::core

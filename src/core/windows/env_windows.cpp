#include <cstdlib>

#include "core/env.h"

namespace tlx::core {

// _putenv_s with an empty value removes the variable: an empty value can only be unset here.
void set_env(const std::string& key, const std::string& value) { ::_putenv_s(key.c_str(), value.c_str()); }

void unset_env(const std::string& key) { ::_putenv_s(key.c_str(), ""); }

}  // namespace tlx::core

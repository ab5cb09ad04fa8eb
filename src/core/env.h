#pragma once
// The process environment: set and remove variables (std::getenv reads them).
#include <string>

namespace tlx::core {

void set_env(const std::string& key, const std::string& value);
void unset_env(const std::string& key);

}  // namespace tlx::core

#pragma once
// What the runner takes from the system it runs on (cirunner_linux.cpp, cirunner_windows.cpp).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tlx::modules::cirunner {

// The agent's own environment as UTF-8 name and value pairs.
std::vector<std::pair<std::string, std::string>> agentEnvironment();

// Whether two environment names are the same variable (Windows: regardless of case).
bool sameEnvName(const std::string& a, const std::string& b);

// Sets name in env, replacing every spelling of it that is the same variable.
inline void setEnv(std::map<std::string, std::string>& env, const std::string& name, std::string value) {
  std::erase_if(env, [&](const auto& kv) { return kv.first != name && sameEnvName(kv.first, name); });
  env.insert_or_assign(name, std::move(value));
}

// A step's output as UTF-8 text (Windows: console programs write in the OEM code page).
std::string outputText(std::string raw);

// Whether a run id can be a folder name of its own here; the error says why not.
core::Status checkRunFolderName(const std::string& run_id);

}  // namespace tlx::modules::cirunner

#include "modules/cirunner/cirunner_system.h"

extern char** environ;

namespace tlx::modules::cirunner {

std::vector<std::pair<std::string, std::string>> agentEnvironment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

bool sameEnvName(const std::string& a, const std::string& b) { return a == b; }

std::string outputText(std::string raw) { return raw; }

core::Status checkRunFolderName(const std::string&) { return {}; }

}  // namespace tlx::modules::cirunner

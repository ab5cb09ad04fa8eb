#pragma once
// Agent settings from .env beside the executable plus the process environment; identity from the
// encrypted credential store.
#include <string>
#include <vector>

#include "core/error.h"

namespace tlx::config {

struct ServerConfig {
  std::string URL;
  std::string AgentID;
  std::string APIKey;
  std::string ExitPasswordHash;  // only ever from the credential store
};

struct ModulesConfig {
  std::vector<std::string> Enabled;
  bool StrictActivation = false;
};

struct LoggingConfig {
  std::string Level;
  std::string File;
};

struct UpdateConfig {
  bool Auto = true;
  std::string Channel;
};

struct Config {
  ServerConfig Server;
  ModulesConfig Modules;
  LoggingConfig Logging;
  UpdateConfig Update;
  // What whoever started the agent must be told (a setting of .env that does not count), in
  // words; loading logs them too, but before the log file is open.
  std::vector<std::string> Hinweise;
};

inline constexpr const char* kDefaultServerURL = "http://localhost:5000";

// Directory of the running executable, "." if unknown.
std::string AgentDir();

// Loads from AgentDir(); never fails in practice (problems are logged and loading goes on).
core::Result<Config> Load();
// Same, with an explicit agent directory (tests, tools).
core::Result<Config> Load(const std::string& agent_dir);

core::Status MigrateEnvToCredentials(const std::string& agent_id, const std::string& api_key,
                                     const std::string& env_path, const std::string& store_path);

// Internal steps, exposed for tests.
std::string EnvPath(const std::string& agent_dir);
void StripBOM(const std::string& path);
core::Status RewriteEnvWithoutSecrets(const std::string& path);
std::vector<std::string> SplitModules(const std::string& value);

}  // namespace tlx::config

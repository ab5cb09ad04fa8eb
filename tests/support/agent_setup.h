#pragma once
// An agent directory the real binary starts from: linked to a development platform under the
// given agent's credentials, logging at debug level, no module enabled by configuration.
#include <string>

#include "core/file.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"

namespace tlx::testsupport {

inline bool link_to_platform(const AgentDir& dir, const std::string& url, const std::string& agent_id,
                             const std::string& api_key) {
  auto env = core::write_file(dir.file(".env"),
                              "AGENT_SERVER_URL=" + url + "\nAGENT_LOG_LEVEL=debug\nAGENT_MODULES_ENABLED=\n", 0644);
  return env && secrets::Save(dir.file("credentials.dat"), agent_id, api_key, "");
}

}  // namespace tlx::testsupport

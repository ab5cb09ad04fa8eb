#pragma once
// An agent directory the real binary starts from: linked to a development platform under the
// given agent's credentials, logging at debug level, no module enabled by configuration.
#include <gtest/gtest.h>

#include <string>

#include "core/file.h"
#include "secrets/secrets.h"
#include "support/agent_process.h"
#include "support/bcrypt.h"
#include "support/eventually.h"

namespace tlx::testsupport {

inline bool link_to_platform(const AgentDir& dir, const std::string& url, const std::string& agent_id,
                             const std::string& api_key) {
  auto env = core::write_file(dir.file(".env"),
                              "AGENT_SERVER_URL=" + url + "\nAGENT_LOG_LEVEL=debug\nAGENT_MODULES_ENABLED=\n", 0644);
  return env && secrets::Save(dir.file("credentials.dat"), agent_id, api_key, "");
}

// A registered agent directory without a platform behind it, whose exit password is pw.
inline void register_with_exit_password(const AgentDir& dir, const std::string& pw) {
  ASSERT_TRUE(core::write_file(dir.file(".env"), "AGENT_SERVER_URL=http://127.0.0.1:1\nAGENT_LOG_LEVEL=debug\n", 0644));
  ASSERT_TRUE(secrets::Save(dir.file("credentials.dat"), "agent-x", "sk-x", bcrypt_of(pw)));
}

// Whether the running agent has published its release port in tray-info.json.
inline bool release_port_published(const AgentDir& dir) {
  return eventually([&] {
    auto t = secrets::LoadTrayInfo(dir.file("tray-info.json"));
    return t && t->FreigabePort > 0;
  });
}

}  // namespace tlx::testsupport

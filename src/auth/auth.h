#pragma once
// The agent's credentials as request headers and as the URLs of the platform's WebSockets.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tlx::auth {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Authenticator {
 public:
  Authenticator(std::string agent_id, std::string api_key, std::string machine_id)
      : AgentID(std::move(agent_id)), APIKey(std::move(api_key)), MachineID(std::move(machine_id)) {}

  // X-Agent-Key, X-Agent-Id, X-Agent-Machine-Id; empty values are left out.
  Headers GetHeaders() const;
  // <base>?agent_id=<id> (base alone without an identifier); never carries the key.
  std::string WebSocketURL(const std::string& server_url) const;
  // <base>?agent_id=<id>&key=<key>, each only when non-empty.
  std::string WebSocketURLLegacyQuery(const std::string& server_url) const;
  // <base>/stream?agent_id=<id>&session=<session>; session always present.
  std::string StreamURL(const std::string& server_url, const std::string& session) const;

  const std::string AgentID;
  const std::string APIKey;
  const std::string MachineID;
};

// "ws(s)://…/api/v1/agents/ws" from the configured server URL.
std::string WsBase(const std::string& server_url);

// A URL fit for logs: secret query values and user passwords removed.
std::string RedactURL(std::string_view url);

// Whether the platform link can use url as the server URL: "http" or "https" (as WsBase maps them
// to "ws"/"wss"), a host, a port that is one, neither query nor fragment (the paths are appended).
// Error: "Server-URL %q unbrauchbar (<reason>) -- erwartet http(s)://rechner[:port]", the URL
// redacted.
core::Status PruefeServerURL(std::string_view url);

}  // namespace tlx::auth

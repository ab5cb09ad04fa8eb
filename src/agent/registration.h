#pragma once
#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace tlx::agent {

// The whole registration request, answer included: an install script must not wait for ever.
inline constexpr auto kRegistrierungZeit = std::chrono::seconds(60);

struct RegistrationEnv {
  std::function<core::Result<std::string>()> machine_id;  // the hardware-derived identifier
  std::function<std::string()> hostname;
  std::ostream& out;
  std::ostream& err;
  std::chrono::milliseconds zeitlimit = kRegistrierungZeit;
};

// The fields of a 201 answer to the registration request.
struct RegistrationResponse {
  std::string AgentID;           // "agentId"
  std::string APIKey;            // "apiKey"
  std::string ServerURL;         // "serverUrl", empty when the server sent none
  std::string ExitPasswordHash;  // "exitPasswordHash"
};

// The server's answer: its fields on 201, otherwise "server: " and its "error" field (or the body).
core::Result<RegistrationResponse> ParseRegistrationResponse(long status, std::string_view body);

// The .env written after a successful registration; fails for a URL that .env cannot hold as it is.
core::Result<std::string> EnvTemplate(const std::string& server_url);

// Registers this machine with a one-time code; on success writes .env, credentials.dat and
// tray-info.json in agent_dir, fills server URL, agent identifier and API key in cfg, and prints
// the summary. A server URL the link cannot use is refused before the code is spent; an answer
// that names one is refused before anything is written.
core::Status RegisterByCode(const core::Context& ctx, config::Config& cfg, const std::string& agent_dir,
                            const std::string& code, const RegistrationEnv& env);

}  // namespace tlx::agent

#pragma once
#include <functional>
#include <iosfwd>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace tlx::agent {

struct RegistrationEnv {
  std::function<core::Result<std::string>()> machine_id;  // the hardware-derived identifier
  std::function<std::string()> hostname;
  std::ostream& out;
  std::ostream& err;
};

// The .env written after a successful registration.
std::string EnvTemplate(const std::string& server_url);

// Registers this machine with a one-time code; on success writes .env, credentials.dat and
// tray-info.json in agent_dir, fills server URL, agent identifier and API key in cfg, and prints
// the summary.
core::Status RegisterByCode(const core::Context& ctx, config::Config& cfg, const std::string& agent_dir,
                            const std::string& code, const RegistrationEnv& env);

}  // namespace tlx::agent

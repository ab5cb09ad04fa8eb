#pragma once
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace tlx::agent {

// Registers this machine with a one-time code; on success fills server URL, agent identifier
// and API key in cfg.
core::Status RegisterByCode(const core::Context& ctx, config::Config& cfg, const std::string& agent_dir,
                            const std::string& code);

}  // namespace tlx::agent

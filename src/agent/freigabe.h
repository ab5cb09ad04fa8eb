#pragma once
// The command line's side of the exit protection: --stop, --freigabe, --uninstall.
#include <functional>
#include <iosfwd>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace tlx::agent {

struct Konsole {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool interaktiv;  // a terminal is attached to standard input
};

// The --password value, or the password typed in (without echo on a terminal).
core::Result<std::string> PasswortErmitteln(const std::string& flag, Konsole& k);

// Asks the running service for a stop ("beenden") or a release window ("freigabe").
core::Status FreigabeAnfordern(const core::Context& ctx, const std::string& agent_dir, const std::string& zweck,
                               const std::string& password_flag, Konsole& k);

// Checks the password locally, stops the running service, and resets the service's access
// rights (reset_rights) so that it can be removed.
core::Status UninstallFreigeben(const core::Context& ctx, const config::Config& cfg, const std::string& agent_dir,
                                const std::string& password_flag, Konsole& k,
                                const std::function<core::Status()>& reset_rights);

}  // namespace tlx::agent

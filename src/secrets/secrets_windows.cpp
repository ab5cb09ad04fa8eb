#include "secrets/secrets.h"

namespace tlx::secrets {

// Windows has no such group: tray-info.json keeps the access rights of the agent's folder.
std::optional<GruppenId> TrayGruppe() { return std::nullopt; }

core::Status tray_gruppe_setzen(const std::string&, GruppenId) {
  return core::fail(std::string("group ") + kTrayGruppe + ": not available on this system");
}

}  // namespace tlx::secrets

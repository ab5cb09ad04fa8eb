#include "beendeschutz/dienst.h"

namespace tlx::beendeschutz {

// Who owns a listening port is not looked up on Windows yet: the password is not sent to a port
// whose owner is unknown.
core::Status PortGehoertDemDienst(const std::string&, int port) {
  return core::fail("Dienst nicht erreichbar (Besitzer des Freigabe-Ports " + std::to_string(port) +
                    " pruefen: not available on this system)");
}

}  // namespace tlx::beendeschutz

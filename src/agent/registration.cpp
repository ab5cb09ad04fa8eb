#include "agent/registration.h"

namespace tlx::agent {

core::Status RegisterByCode(const core::Context&, config::Config&, const std::string&, const std::string&) {
  return core::fail("registration by code is not available in this build yet");
}

}  // namespace tlx::agent

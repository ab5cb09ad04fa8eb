#pragma once
// Where the local container engine listens: a unix socket here, a named pipe on Windows. The
// engine speaks plain HTTP/1.1 on either.
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tlx::platform {

// The default endpoints in the order they are tried: Docker's, then Podman's (the user's
// service under $XDG_RUNTIME_DIR, then the system's).
std::vector<std::string> EngineEndpoints();

// Why path cannot be an engine endpoint (not_found: nothing there or not a socket; permission:
// we may not reach it); nullopt when a connect is worth trying.
std::optional<core::Error> PruefeEngineEndpoint(const std::string& path);

}  // namespace tlx::platform

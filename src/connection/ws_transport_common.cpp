// The parts of the transport that need no Boost.Beast.
#include "connection/ws_transport.h"
#include "core/proxy.h"
#include "core/strings.h"

namespace tlx::connection {

std::optional<std::string> HandshakeResponse::header(std::string_view name) const {
  auto want = core::to_lower(name);
  for (const auto& [k, v] : headers)
    if (core::to_lower(k) == want) return v;
  return std::nullopt;
}

std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port) {
  return core::proxy_for(scheme == "wss", host, port);
}

}  // namespace tlx::connection

#pragma once
// One proxy policy for every outbound connection (WebSocket link, HTTP client): the
// environment's proxy for the scheme, both spellings, lower case first, and no_proxy.
#include <string>
#include <string_view>

namespace tlx::core {

// The proxy URL for a connection to host:port; empty for a direct connection. secure picks
// https_proxy/HTTPS_PROXY (https, wss), otherwise http_proxy/HTTP_PROXY (http, ws).
std::string proxy_from_environment(bool secure, std::string_view host, std::string_view port);

}  // namespace tlx::core

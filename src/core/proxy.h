#pragma once
// One proxy policy for every outbound connection (WebSocket link, HTTP client): the
// environment's proxy for the scheme, both spellings, lower case first, and no_proxy; where the
// environment names none, the machine's own setting (on Windows the WinHTTP default proxy, which
// is where a Windows server carries it: `netsh winhttp set proxy`).
#include <optional>
#include <string>
#include <string_view>

namespace tlx::core {

// The proxy URL for a connection to host:port; empty for a direct connection. secure picks
// https_proxy/HTTPS_PROXY (https, wss), otherwise http_proxy/HTTP_PROXY (http, ws).
std::string proxy_from_environment(bool secure, std::string_view host, std::string_view port);

// What every connection asks: the environment's proxy where it names one for the scheme
// (its no_proxy included), otherwise the system setting's, which no_proxy may still bypass.
std::string proxy_for(bool secure, std::string_view host, std::string_view port);

// A proxy setting of the system outside the environment, in WinHTTP's texts: the proxy list
// ("host:port", or per scheme "http=host:port;https=host:port") and the bypass list
// ("<local>;*.corp.example;10.*").
struct SystemProxySetting {
  std::string proxies;
  std::string bypass;
};
// WinHTTP's default proxy on Windows when one is named; none elsewhere.
std::optional<SystemProxySetting> system_proxy_setting();

// The proxy URL that setting gives for host:port ("http://host:port"); empty for direct.
std::string system_proxy_for(const SystemProxySetting& s, bool secure, std::string_view host, std::string_view port);

}  // namespace tlx::core

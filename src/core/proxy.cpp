#include "core/proxy.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <cstdlib>
#include <initializer_list>

#include "core/strings.h"

namespace tlx::core {

namespace {

std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The same texts as inet_pton takes (no leading zeros, no zone), without the socket headers.
bool is_ip(const std::string& host) {
  return boost::urls::parse_ipv4_address(host).has_value() || boost::urls::parse_ipv6_address(host).has_value();
}

// One no_proxy entry: "*", an IP, "host", ".suffix" or "*.suffix", each optionally with ":port".
// "host" also covers its subdomains, ".suffix" only the subdomains.
bool entry_matches(std::string entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  std::string entry_port;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
    entry_port = entry.substr(colon + 1);
    entry.resize(colon);
  }
  if (entry.empty()) return false;
  if (!entry_port.empty() && entry_port != port) return false;
  if (is_ip(entry) || is_ip(host)) return entry == host;
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.front() == '.') return host.ends_with(entry);
  return host == entry || host.ends_with("." + entry);
}

}  // namespace

std::string proxy_from_environment(bool secure, std::string_view host, std::string_view port) {
  std::string proxy = secure ? first_env({"https_proxy", "HTTPS_PROXY"}) : first_env({"http_proxy", "HTTP_PROXY"});
  if (proxy.empty()) return {};
  std::string h = to_lower(strip_brackets(host));
  for (const auto& raw : split(first_env({"no_proxy", "NO_PROXY"}), ",")) {
    std::string entry = to_lower(trim(raw));
    if (!entry.empty() && entry_matches(entry, h, port)) return {};
  }
  return proxy;
}

}  // namespace tlx::core

#include "core/proxy.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <cstdlib>
#include <initializer_list>
#include <vector>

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

bool no_proxy_bypasses(std::string_view host, std::string_view port) {
  std::string h = to_lower(strip_brackets(host));
  for (const auto& raw : split(first_env({"no_proxy", "NO_PROXY"}), ",")) {
    std::string entry = to_lower(trim(raw));
    if (!entry.empty() && entry_matches(entry, h, port)) return true;
  }
  return false;
}

// A WinHTTP bypass pattern: '*' stands for any run of characters; matched against the host and
// against host:port, without regard to case.
bool glob(std::string_view pat, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, back = 0;
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      back = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++back;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::vector<std::string> winhttp_list(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::string proxy_from_environment(bool secure, std::string_view host, std::string_view port) {
  std::string proxy = secure ? first_env({"https_proxy", "HTTPS_PROXY"}) : first_env({"http_proxy", "HTTP_PROXY"});
  if (proxy.empty() || no_proxy_bypasses(host, port)) return {};
  return proxy;
}

std::string system_proxy_for(const SystemProxySetting& s, bool secure, std::string_view host, std::string_view port) {
  std::string h = to_lower(strip_brackets(host));
  for (const auto& raw : winhttp_list(s.bypass)) {
    std::string entry = to_lower(raw);
    for (std::string_view scheme : {"http://", "https://"})
      if (entry.starts_with(scheme)) entry.erase(0, scheme.size());
    if (entry == "<local>") {
      if (h.find('.') == std::string::npos && h.find(':') == std::string::npos) return {};
    } else if (glob(entry, h) || glob(entry, h + ":" + std::string(port))) {
      return {};
    }
  }
  // A scheme's own entry wins over one without a scheme; an https request never takes the
  // http= entry (WinHTTP's order).
  std::string own, general;
  const std::string_view want = secure ? "https=" : "http=";
  for (const auto& raw : winhttp_list(s.proxies)) {
    std::string lower = to_lower(raw);
    if (lower.starts_with(want)) {
      if (own.empty()) own = raw.substr(want.size());
    } else if (raw.find('=') == std::string::npos) {
      if (general.empty()) general = raw;
    }
  }
  std::string proxy = own.empty() ? general : own;
  if (proxy.empty()) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string proxy_for(bool secure, std::string_view host, std::string_view port) {
  if (!(secure ? first_env({"https_proxy", "HTTPS_PROXY"}) : first_env({"http_proxy", "HTTP_PROXY"})).empty())
    return proxy_from_environment(secure, host, port);
  auto sys = system_proxy_setting();
  if (!sys || no_proxy_bypasses(host, port)) return {};
  return system_proxy_for(*sys, secure, host, port);
}

}  // namespace tlx::core

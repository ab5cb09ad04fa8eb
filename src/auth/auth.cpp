#include "auth/auth.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>

#include "core/http.h"
#include "core/quote.h"
#include "core/strings.h"

namespace tlx::auth {

namespace {

std::string replace_first(std::string s, std::string_view from, std::string_view to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// Form-encoded query with keys in ascending order; values of one key keep their order.
std::string encode_query(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += core::form_encode({{k, v}});
  }
  return out;
}

}  // namespace

Headers Authenticator::GetHeaders() const {
  Headers h;
  if (!APIKey.empty()) h.emplace_back("X-Agent-Key", APIKey);
  if (!AgentID.empty()) h.emplace_back("X-Agent-Id", AgentID);
  if (!MachineID.empty()) h.emplace_back("X-Agent-Machine-Id", MachineID);
  return h;
}

std::string WsBase(const std::string& server_url) {
  std::string u = replace_first(server_url, "https://", "wss://");
  u = replace_first(std::move(u), "http://", "ws://");
  if (u.empty() || u.back() != '/') u += '/';
  return u + "api/v1/agents/ws";
}

std::string Authenticator::WebSocketURL(const std::string& server_url) const {
  std::string base = WsBase(server_url);
  if (AgentID.empty()) return base;
  return base + "?" + core::form_encode({{"agent_id", AgentID}});
}

std::string Authenticator::WebSocketURLLegacyQuery(const std::string& server_url) const {
  std::map<std::string, std::string> q;
  if (!AgentID.empty()) q["agent_id"] = AgentID;
  if (!APIKey.empty()) q["key"] = APIKey;
  std::string base = WsBase(server_url);
  if (q.empty()) return base;
  return base + "?" + core::form_encode(q);
}

std::string Authenticator::StreamURL(const std::string& server_url, const std::string& session) const {
  std::map<std::string, std::string> q{{"session", session}};
  if (!AgentID.empty()) q["agent_id"] = AgentID;
  return WsBase(server_url) + "/stream?" + core::form_encode(q);
}

std::string RedactURL(std::string_view text) {
  static const char* const kSecretKeys[] = {"key", "apikey", "api_key", "passwd", "password", "token", "sid", "_sid"};
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    auto q = text.find('?');
    if (q == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, q)) + "?<redacted>";
  }
  boost::urls::url u(*parsed);

  std::vector<std::pair<std::string, std::string>> params;
  for (auto p : u.params()) params.emplace_back(p.key, p.has_value ? std::string(p.value) : std::string());
  bool replaced = false;
  for (const char* secret : kSecretKeys) {
    auto first = std::find_if(params.begin(), params.end(), [&](auto& kv) { return kv.first == secret; });
    if (first == params.end() || first->second.empty()) continue;
    std::erase_if(params, [&](auto& kv) { return kv.first == secret; });
    params.emplace_back(secret, "***redacted***");
    replaced = true;
  }
  bool has_userinfo = u.has_userinfo();
  if (!replaced && !has_userinfo) return std::string(text);
  if (has_userinfo) u.set_encoded_userinfo(u.encoded_user());
  if (u.has_query()) u.set_encoded_query(encode_query(std::move(params)));
  return std::string(u.buffer());
}

core::Status PruefeServerURL(std::string_view url) {
  auto unbrauchbar = [&](std::string_view grund) {
    return core::fail("Server-URL " + core::quote(RedactURL(url)) + " unbrauchbar (" + std::string(grund) +
                      ") -- erwartet http(s)://rechner[:port]");
  };
  for (unsigned char c : url) {
    // A line break would also end the setting's line in .env and start another one.
    if (c < 0x20 || c == 0x7f) return unbrauchbar("Steuerzeichen");
  }
  auto u = boost::urls::parse_uri(url);
  if (!u || (u->scheme() != "http" && u->scheme() != "https")) return unbrauchbar("kein http:// oder https://");
  if (!u->has_authority() || u->host_address().empty()) return unbrauchbar("kein Rechnername");
  if (u->has_port() && !core::parse_port(u->port())) return unbrauchbar("kein gueltiger Port");
  if (u->has_query() || u->has_fragment()) return unbrauchbar("mit Query oder Fragment");
  return {};
}

}  // namespace tlx::auth

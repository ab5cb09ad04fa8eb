#include "core/redact.h"

#include "core/strings.h"

namespace tlx::core {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string whose opening quote is at i (index after the closing quote, or size).
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of a scalar value that starts at i (string, number, literal) or i itself for a container,
// whose members are masked one by one as the scan goes on.
size_t value_end(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') return i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_space(s[i])) ++i;
  return i;
}

}  // namespace

bool is_secret_key(std::string_view key) {
  static constexpr std::string_view kMarks[] = {"pass", "secret", "token", "key", "credential", "auth"};
  std::string k = to_lower(key);
  for (auto m : kMarks)
    if (k.find(m) != std::string::npos) return true;
  return false;
}

std::string redact_json_excerpt(std::string_view raw, size_t max_bytes) {
  bool cut = raw.size() > max_bytes;
  if (cut) {
    size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(raw[n]) & 0xC0) == 0x80) --n;  // not inside a character
    raw = raw.substr(0, n);
  }
  std::string out;
  out.reserve(raw.size() + 8);
  size_t i = 0;
  bool secret_container = false;  // every scalar inside a container named like a secret
  int depth_in_secret = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '"') {
      if (secret_container) {
        if (c == '{' || c == '[') ++depth_in_secret;
        if (c == '}' || c == ']') secret_container = --depth_in_secret > 0;
      }
      out += c;
      ++i;
      continue;
    }
    size_t end = string_end(raw, i);
    std::string_view token = raw.substr(i, end - i);
    size_t j = end;
    while (j < raw.size() && is_space(raw[j])) ++j;
    bool is_key = j < raw.size() && raw[j] == ':';
    if (secret_container && !is_key) {
      out += "\"***\"";
      i = end;
      continue;
    }
    out += token;
    i = end;
    if (!is_key || secret_container) continue;
    std::string_view name = token.size() >= 2 ? token.substr(1, token.size() - 2) : token.substr(std::min<size_t>(1, token.size()));
    if (!is_secret_key(name)) continue;
    out += raw.substr(end, j + 1 - end);  // blanks and the colon
    size_t v = j + 1;
    while (v < raw.size() && is_space(raw[v])) out += raw[v++];
    size_t ve = value_end(raw, v);
    if (ve == v && v < raw.size()) {  // a container: mask what it holds
      secret_container = true;
      depth_in_secret = 0;
      i = v;
      continue;
    }
    if (v < raw.size()) out += "\"***\"";
    i = ve;
  }
  if (cut) out += "…";
  return out;
}

}  // namespace tlx::core

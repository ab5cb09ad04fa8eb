#include "config/dotenv.h"

#include "core/quote.h"
#include "core/strings.h"

namespace tlx::config {

namespace {

bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

struct Split {
  std::string_view key;
  std::string_view rest;
};

// Splits "export KEY = value" into key and raw value; false for comments, blanks and garbage.
bool split_line(std::string_view line, Split& out) {
  std::string_view t = core::trim(line);
  if (t.empty() || t.front() == '#') return false;
  if (t.starts_with("export ") || t.starts_with("export\t")) t = core::trim(t.substr(7));
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = core::trim(t.substr(0, eq));
  if (!valid_key(key)) return false;
  out.key = key;
  out.rest = t.substr(eq + 1);
  return true;
}

bool parse_value(std::string_view raw, std::string& out) {
  std::string_view v = core::trim(raw);
  out.clear();
  if (v.empty()) return true;
  if (v.front() == '\'') {
    auto end = v.find('\'', 1);
    if (end == std::string_view::npos) return false;
    std::string_view after = core::trim(v.substr(end + 1));
    if (!after.empty() && after.front() != '#') return false;
    out.assign(v.substr(1, end - 1));
    return true;
  }
  if (v.front() == '"') {
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: out += n; break;  // \\ \" \$ and anything else literally
        }
        continue;
      }
      if (c == '"') {
        std::string_view after = core::trim(v.substr(i + 1));
        return after.empty() || after.front() == '#';
      }
      out += c;
    }
    return false;  // unterminated
  }
  // Unquoted: an inline comment starts at " #".
  auto hash = v.find(" #");
  if (hash == std::string_view::npos) hash = v.find("\t#");
  if (hash != std::string_view::npos) v = core::trim(v.substr(0, hash));
  out.assign(v);
  return true;
}

}  // namespace

DotenvResult ParseDotenv(std::string_view text) {
  DotenvResult r;
  int n = 0;
  for (const auto& line : core::split(text, "\n")) {
    ++n;
    std::string_view t = core::trim(line);
    if (t.empty() || t.front() == '#') continue;
    Split s;
    std::string value;
    if (!split_line(line, s) || !parse_value(s.rest, value)) {
      r.bad_lines.push_back(n);
      continue;
    }
    r.vars.emplace_back(std::string(s.key), std::move(value));
  }
  return r;
}

std::string AssignedKey(std::string_view line) {
  Split s;
  if (!split_line(line, s)) return {};
  return std::string(s.key);
}

core::Result<std::string> EnvZeile(std::string_view key, std::string_view value) {
  auto refused = [&] {
    return core::fail(std::string(key) + ": Wert " + core::quote(value) + " laesst sich nicht in .env schreiben");
  };
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return refused();
  }
  std::string line = std::string(key) + "=" + std::string(value) + "\n";
  auto back = ParseDotenv(line);
  if (!back.bad_lines.empty() || back.vars.size() != 1 || back.vars[0].first != key || back.vars[0].second != value) {
    return refused();
  }
  return line;
}

}  // namespace tlx::config

#pragma once
// Keeping secrets out of logs: which keys name a secret, and a short, masked excerpt of JSON
// text that could not be decoded (so it cannot be redacted as a value).
#include <string>
#include <string_view>

namespace tlx::core {

// Names like password, apiKey, client_secret, token, credentials, auth (case-insensitive).
bool is_secret_key(std::string_view key);

// At most max_bytes of raw (cut at a character boundary, "…" appended when cut), with the value
// after every secret-named key masked as "***" up to its end or the end of the excerpt.
std::string redact_json_excerpt(std::string_view raw, size_t max_bytes);

}  // namespace tlx::core

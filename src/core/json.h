#pragma once
// JSON conventions: records keep their declared order (ordered_json), key-value tables are
// sorted (json); texts that are not valid UTF-8 never throw on output.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tlx::core {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Deepest nesting accepted from outside; deeper text is refused at parse time.
inline constexpr int kMaxJsonDepth = 100;

// Parses JSON text; errors read "invalid JSON: <detail>". Every JSON from outside (frames, HTTP
// replies, files) goes through these, never through nlohmann's parse directly.
Result<json> parse_json(std::string_view text);
Result<ojson> parse_ojson(std::string_view text);
// The first JSON value of the text; what follows it is not read (as a stream decoder reads one
// value from a body).
Result<json> parse_json_first(std::string_view text);

// Compact text; invalid UTF-8 is replaced instead of throwing.
std::string dump(const json& j);
std::string dump(const ojson& j);
// Indented text (indent spaces), no trailing newline.
std::string dump_indented(const ojson& j, int indent);

}  // namespace tlx::core

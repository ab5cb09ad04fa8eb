#pragma once
// JSON conventions: records keep their declared order (ordered_json), key-value tables are
// sorted (json); texts that are not valid UTF-8 never throw on output.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// As parse_json, and a document of more than max_values values (keys, scalars, arrays and
// objects each count one) is refused while it is read, before it is built: what a text from
// outside may cost in memory is bounded by its length and max_values (about 100 bytes a value).
// Error: "invalid JSON: more than <n> values", with a JsonTooLarge detail.
struct JsonTooLarge : ErrorDetail {};
Result<json> parse_json_bounded(std::string_view text, size_t max_values);

// One member of a JSON object: its key, decoded, and its value's text exactly as it stands.
struct JsonMember {
  std::string key;
  std::string_view value;
};
// Detail of the error for a text that is valid JSON but not an object.
struct JsonNotObject : ErrorDetail {
  std::string type;  // "array", "string", "number", "boolean" or "null"
};
// The members of the JSON object in text, in order, without building it: a large value costs no
// more than its own text. The whole text is checked as parse_json checks it (valid JSON, nesting
// at most kMaxJsonDepth, nothing after it). Not an object: "expected a JSON object, got <type>"
// with a JsonNotObject detail.
Result<std::vector<JsonMember>> json_object_members(std::string_view text);
// The type name of the value whose text is value ("object", "array", "string", "number",
// "boolean", "null"), as nlohmann names it; for a value from json_object_members.
std::string_view json_type_name(std::string_view value);

// Compact text; invalid UTF-8 is replaced instead of throwing.
std::string dump(const json& j);
std::string dump(const ojson& j);
// Indented text (indent spaces), no trailing newline.
std::string dump_indented(const ojson& j, int indent);
// Appends the compact text to out, without a copy of its own.
void dump_to(std::string& out, const ojson& j);

}  // namespace tlx::core

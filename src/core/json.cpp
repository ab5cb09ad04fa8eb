#include "core/json.h"

namespace tlx::core {

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

Result<ojson> parse_ojson(std::string_view text) {
  try {
    return ojson::parse(text);
  } catch (const ojson::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }
std::string dump_indented(const ojson& j, int indent) {
  return j.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace tlx::core

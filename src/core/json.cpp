#include "core/json.h"

namespace tlx::core {

namespace {

// The DOM builder with a depth bound: nlohmann parses iteratively, but copying and dumping
// recurse once per level, so a deep value from outside would overflow a thread's stack later.
template <class J>
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit BoundedDom(J& result) : Base(result, true) {}
  bool too_deep = false;

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) too_deep = true;
    return !too_deep;
  }
  int depth_ = 0;
};

template <class J>
Result<J> parse_bounded(std::string_view text, bool whole = true) {
  J out;
  try {
    BoundedDom<J> sax(out);
    bool ok = J::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, whole);
    if (sax.too_deep)
      return fail("invalid JSON: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    if (!ok) return fail("invalid JSON: parse error");
  } catch (const typename J::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return out;
}

}  // namespace

Result<json> parse_json(std::string_view text) { return parse_bounded<json>(text); }
Result<ojson> parse_ojson(std::string_view text) { return parse_bounded<ojson>(text); }
Result<json> parse_json_first(std::string_view text) { return parse_bounded<json>(text, false); }

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }
std::string dump_indented(const ojson& j, int indent) {
  return j.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace tlx::core

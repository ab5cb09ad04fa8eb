/*
 * Turns JSON text into nlohmann values under a nesting limit and, on request, a limit on the
 * number of values, and writes values back as text. The parse functions share parse_bounded, whose
 * SAX handler ends the parse by returning false from an event. json_object_members builds no DOM:
 * it validates the whole text with DepthOnly and only then slices it with small scanners, which
 * rely on that validation and check no syntax themselves.
 */
#include "core/json.h"

namespace tlx::core {

namespace {

// The DOM builder with a depth bound: nlohmann parses iteratively, but copying and dumping
// recurse once per level, so a deep value from outside would overflow a thread's stack later.
template <class J>
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  // The true lets the base throw on a syntax error, which parse_bounded catches for its message. A
  // max_values of 0 means no limit.
  explicit BoundedDom(J& result, size_t max_values = 0) : Base(result, true), max_values_(max_values) {}
  bool too_deep = false;
  bool too_many = false;

  // The count comes first, so a refused value never reaches the DOM.
  bool null() { return count() && Base::null(); }
  bool boolean(bool v) { return count() && Base::boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return count() && Base::number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return count() && Base::number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return count() && Base::number_float(v, s);
  }
  bool string(typename J::string_t& v) { return count() && Base::string(v); }
  // Keys count too: {"a":1} makes three, the object, the key and the number.
  bool key(typename J::string_t& v) { return count() && Base::key(v); }
  bool start_object(std::size_t n) { return count() && enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return count() && enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  // Exactly kMaxJsonDepth open containers are still allowed; the next one ends the parse.
  bool enter() {
    if (++depth_ > kMaxJsonDepth) too_deep = true;
    return !too_deep;
  }
  bool count() {
    if (max_values_ != 0 && ++values_ > max_values_) too_many = true;
    return !too_many;
  }
  int depth_ = 0;
  size_t max_values_ = 0;
  size_t values_ = 0;
};

// Reads without building anything: only the nesting is bounded.
class DepthOnly {
 public:
  bool too_deep = false;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool start_array(std::size_t) { return enter(); }
  // The comma expression lowers the depth and returns true whatever the result, since 0 at the
  // outermost level must not stop the parse.
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  // Keeps a copy of the message and stops the parse by returning false instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
  std::string error;

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) too_deep = true;
    return !too_deep;
  }
  int depth_ = 0;
};

std::string too_deep_text() { return "invalid JSON: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

template <class J>
Result<J> parse_bounded(std::string_view text, bool whole = true, size_t max_values = 0) {
  J out;
  try {
    BoundedDom<J> sax(out, max_values);
    bool ok = J::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, whole);
    // The limits are checked before ok, because a refusal by the handler makes ok false as well
    // and would pass for a syntax error.
    if (sax.too_deep) return fail(too_deep_text());
    if (sax.too_many) {
      return fail(Error::with_detail("invalid JSON: more than " + std::to_string(max_values) + " values", JsonTooLarge{}));
    }
    if (!ok) return fail("invalid JSON: parse error");
  } catch (const typename J::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return out;
}

}  // namespace

Result<json> parse_json(std::string_view text) { return parse_bounded<json>(text); }
Result<ojson> parse_ojson(std::string_view text) { return parse_bounded<ojson>(text); }
// Text after the first value is not looked at: {"a":1} followed by more text gives the object.
Result<json> parse_json_first(std::string_view text) { return parse_bounded<json>(text, false); }
Result<json> parse_json_bounded(std::string_view text, size_t max_values) {
  return parse_bounded<json>(text, true, max_values);
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}
// From an opening quote to just past the closing one.
size_t string_end(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    // Skips the escaped byte, so that an escaped quote does not end the string.
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}
// Just past the value that starts at i, in text already known to be valid JSON.
size_t value_end(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, since valid text closes them in matching order.
    // Strings are skipped whole: in [1,"]"] the quoted bracket does not count, and the result is
    // 7.
    size_t depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

}  // namespace

// Judges by the first byte after white space alone, so the text must already be valid JSON.
std::string_view json_type_name(std::string_view value) {
  size_t i = skip_ws(value, 0);
  if (i >= value.size()) return "discarded";
  switch (value[i]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

// Members come back in text order, duplicates included, with values as raw JSON: {"a": [1, 2],
// "b":"x"} gives [1, 2] and "x" with its quotes.
Result<std::vector<JsonMember>> json_object_members(std::string_view text) {
  DepthOnly check;
  try {
    bool ok = json::sax_parse(text, &check, nlohmann::detail::input_format_t::json, true);
    if (check.too_deep) return fail(too_deep_text());
    if (!ok) return fail("invalid JSON: " + (check.error.empty() ? std::string("parse error") : check.error));
  } catch (const json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  size_t i = skip_ws(text, 0);
  if (auto type = json_type_name(text); type != "object") {
    JsonNotObject d;
    d.type = std::string(type);
    return fail(Error::with_detail("expected a JSON object, got " + d.type, d));
  }
  std::vector<JsonMember> out;
  i = skip_ws(text, i + 1);
  // An empty object has its closing brace here, so the loop does not run and the result is empty.
  while (i < text.size() && text[i] == '"') {
    size_t key_end = string_end(text, i);
    // key_end lies past the closing quote, so subtracting 2 drops both quotes: for "ab" at 5 it is
    // 9, which leaves two bytes from 6.
    std::string_view raw_key = text.substr(i + 1, key_end - i - 2);
    JsonMember m;
    // Without a backslash the raw bytes are the key; otherwise the quoted token is parsed to
    // decode its escapes.
    if (raw_key.find('\\') == std::string_view::npos) {
      m.key = std::string(raw_key);
    } else {
      try {
        m.key = json::parse(text.substr(i, key_end - i)).get<std::string>();
      } catch (const json::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
      }
    }
    i = skip_ws(text, skip_ws(text, key_end) + 1);  // past the colon
    size_t end = value_end(text, i);
    m.value = text.substr(i, end - i);
    out.push_back(std::move(m));
    i = skip_ws(text, end);
    if (i < text.size() && text[i] == ',') i = skip_ws(text, i + 1);
  }
  return out;
}

// Invalid UTF-8 becomes U+FFFD; nlohmann's default handler would throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }
std::string dump_indented(const ojson& j, int indent) {
  return j.dump(indent, ' ', false, ojson::error_handler_t::replace);
}
// Appends to out, keeping what it already holds and building no temporary string.
void dump_to(std::string& out, const ojson& j) {
  nlohmann::detail::serializer<ojson> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                        ojson::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

}  // namespace tlx::core

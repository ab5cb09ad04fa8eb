#pragma once
// Go-style quoting of texts (strconv.Quote, the %q of error texts) and the UTF-8 rules behind it.
#include <cstddef>
#include <string>
#include <string_view>

namespace tlx::core {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at the start of s; invalid bytes give kInvalidRune with width 1.
char32_t decode_utf8(std::string_view s, size_t& width);
// Printable as Go's unicode.IsPrint sees it (without its full tables).
bool is_print_rune(char32_t r);
// The text in double quotes with Go's escapes.
std::string quote(std::string_view s);

}  // namespace tlx::core

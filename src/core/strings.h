#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tlx::core {

std::string_view trim(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Splits at every occurrence of sep; keeps empty pieces.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);
std::string hex_upper(std::string_view bytes);
// Standard base64 of RFC 4648 with its padding; anything else (white space, a missing '=',
// another alphabet) gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
// Overwrites a secret's bytes in a way the compiler keeps.
void wipe(std::string& secret);
void wipe(void* data, size_t size);
// A TCP port as written in a URL: decimal digits only, 1 to 65535. Never throws; the error
// names the text (a port is no secret).
Result<uint16_t> parse_port(std::string_view text);
// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// A 4- or 16-byte address as inet_ntop writes it (RFC 5952 for IPv6); empty for other lengths.
std::string ip_text(std::string_view bytes);

}  // namespace tlx::core

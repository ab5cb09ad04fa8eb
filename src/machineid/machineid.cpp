#include "machineid/machineid.h"

#include <openssl/evp.h>

#include "core/strings.h"

namespace tlx::machineid {

namespace {

// UTF-16LE (with or without its byte-order mark) as UTF-8; other text as it is. wmic's values
// are ASCII, so a text with NULs in every second byte is taken for UTF-16.
std::string as_utf8(std::string_view raw) {
  bool bom = raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE;
  bool wide = bom || (raw.size() >= 2 && raw[1] == '\0');
  if (!wide) return std::string(raw);
  std::string out;
  size_t i = bom ? 2 : 0;
  auto unit = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(raw[k])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(raw[k + 1])) << 8);
  };
  for (; i + 1 < raw.size(); i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

core::Result<std::string> WmicValue(std::string_view output, std::string_view property) {
  std::string text = as_utf8(output);
  std::string prefix = core::to_upper(std::string(property)) + "=";
  for (const auto& line : core::split(text, "\n")) {
    auto t = core::trim(line);
    if (core::to_upper(std::string(t)).starts_with(prefix)) return std::string(core::trim(t.substr(t.find('=') + 1)));
  }
  return core::fail("property " + std::string(property) + " not found");
}

std::string FromValues(std::string_view uuid, std::string_view serial) {
  std::string joined;
  joined.reserve(uuid.size() + 1 + serial.size());
  joined.append(uuid).append("|").append(serial);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string hex = core::hex_upper(std::string_view(reinterpret_cast<const char*>(digest), len));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

core::Result<std::string> Derive(std::string_view uuid, std::string_view serial) {
  if (uuid.empty() && serial.empty()) {
    return core::fail(core::wrap(
        core::Error("WMI lieferte weder UUID noch BaseBoard-Serial (weder ueber wmic noch ueber CIM)"),
        "machine identifier"));
  }
  std::string id = FromValues(uuid, serial);
  if (id.empty()) return core::fail(core::wrap(core::Error("SHA-256 nicht verfuegbar"), "machine identifier"));
  return id;
}

}  // namespace tlx::machineid

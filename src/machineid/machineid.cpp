#include "machineid/machineid.h"

#include <openssl/evp.h>

#include "core/strings.h"

namespace tlx::machineid {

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

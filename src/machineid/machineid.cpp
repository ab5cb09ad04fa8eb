#include "machineid/machineid.h"

#include <openssl/evp.h>

#include "core/file.h"
#include "core/strings.h"

namespace tlx::machineid {

namespace {

// Unreadable means "no value", as a failing query does on Windows.
std::string read_value(const std::string& path) {
  auto text = core::read_file(path);
  return text ? std::string(core::trim(*text)) : std::string();
}

}  // namespace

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

core::Result<std::string> Get(const Sources& src) {
  std::string uuid = read_value(src.product_uuid);
  std::string serial = read_value(src.board_serial);
  // Containers and some VMs expose no DMI table; the OS's own id is the stable stand-in.
  if (uuid.empty() && serial.empty()) uuid = read_value(src.machine_id);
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

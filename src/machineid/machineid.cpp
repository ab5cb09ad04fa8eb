#include "machineid/machineid.h"

#include <openssl/evp.h>

#include <optional>

#include "core/file.h"
#include "core/strings.h"

namespace tlx::machineid {

namespace {

// Absent or unreadable means "no value", as a failing query does on Windows; a file that is
// there but closed to this process is remembered, since the value would differ from root's.
std::string read_value(const std::string& path, std::optional<core::Error>* denied = nullptr) {
  auto text = core::read_file(path);
  if (!text && denied != nullptr && !*denied && core::is(text.error(), core::ErrorKind::permission))
    *denied = text.error();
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
  std::optional<core::Error> denied;
  std::string uuid = read_value(src.product_uuid, &denied);
  std::string serial = read_value(src.board_serial, &denied);
  // The DMI files are root's: an unprivileged process would derive another identifier than
  // the service, so it gets none and a clear reason.
  if (denied) {
    return core::fail(core::wrap(core::wrap(*denied, "Hardware-Kennung nur mit Root-Rechten lesbar"),
                                 "machine identifier"));
  }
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

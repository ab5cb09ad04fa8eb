// The identity from the DMI table (root's), else the OS's machine id.
#include <optional>

#include "core/file.h"
#include "core/strings.h"
#include "machineid/machineid.h"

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
  return Derive(uuid, serial);
}

}  // namespace tlx::machineid

#pragma once
// The hardware-derived machine identifier: "XXXX-XXXX-XXXX-XXXX" from product UUID and board serial.
#include <string>
#include <string_view>

#include "core/error.h"

namespace tlx::machineid {

// Where the identity is read; tests point these at fixture files.
struct Sources {
  std::string product_uuid = "/sys/class/dmi/id/product_uuid";
  std::string board_serial = "/sys/class/dmi/id/board_serial";
  std::string machine_id = "/etc/machine-id";  // used only when both of the above are empty
};

// Not cached: every call reads the sources again.
core::Result<std::string> Get(const Sources& src = {});

// The identifier of the values read (either may be empty); the error when both are.
core::Result<std::string> Derive(std::string_view uuid, std::string_view serial);

// The value of "PROPERTY=value" in wmic's "/value" output (first such line, case-insensitive
// name, trimmed). wmic writes UTF-16LE into a pipe; that is read as well as plain text.
core::Result<std::string> WmicValue(std::string_view output, std::string_view property);

// SHA-256 of uuid + "|" + serial, upper-case hex, first 16 digits in four groups.
std::string FromValues(std::string_view uuid, std::string_view serial);

}  // namespace tlx::machineid

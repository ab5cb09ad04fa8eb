// The identity from WMI: wmic first, CIM through PowerShell for what wmic did not give. Without
// either there is no identifier: one that changed with a flaky wmic would be worse for the
// platform than none.
#include <windows.h>

#include <chrono>

#include "core/process.h"
#include "core/strings.h"
#include "core/windows/win32.h"
#include "machineid/machineid.h"

namespace tlx::machineid {

namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(30);

core::Result<std::string> run(const std::vector<std::string>& argv) {
  auto ctx = core::with_timeout(core::Context::background(), kQueryTimeout);
  auto r = core::run_process(ctx, {.argv = argv});
  if (!r) return core::fail(r.error());
  if (r->exit_code != 0) return core::fail(argv.front() + ": exit status " + std::to_string(r->exit_code));
  return std::move(r->out);
}

core::Result<std::string> wmic(const std::string& alias, const std::string& property) {
  auto out = run({"wmic", alias, "get", property, "/value"});
  if (!out) return core::fail(out.error());
  return WmicValue(*out, property);
}

core::Result<std::string> cim(const std::string& cls, const std::string& property) {
  auto out = run({"powershell", "-NoProfile", "-NonInteractive", "-Command",
                  "(Get-CimInstance -ClassName " + cls + " -ErrorAction Stop)." + property});
  if (!out) return core::fail(out.error());
  std::string v(core::trim(*out));
  if (v.empty()) return core::fail("CIM: " + cls + "." + property + " ist leer");
  return v;
}

}  // namespace

core::Result<std::string> Get(const Sources&) {
  std::string uuid = wmic("csproduct", "UUID").value_or("");
  std::string serial = wmic("baseboard", "serialnumber").value_or("");
  if (uuid.empty()) uuid = cim("Win32_ComputerSystemProduct", "UUID").value_or("");
  if (serial.empty()) serial = cim("Win32_BaseBoard", "SerialNumber").value_or("");
  return Derive(uuid, serial);
}

}  // namespace tlx::machineid

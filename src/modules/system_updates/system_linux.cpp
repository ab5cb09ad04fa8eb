// What the module needs of a Linux host.
#include "core/file.h"
#include "modules/system_updates/system_updates.h"

namespace tlx::modules::system_updates {

std::string eigenesSystem() { return "linux"; }

std::string systemProgramm(const std::string& name) { return name; }

core::Result<core::SysTime> hostBootZeit() {
  auto text = core::read_file("/proc/stat");
  if (!text) return core::fail(text.error());
  return bootZeitAusProcStat(*text);
}

}  // namespace tlx::modules::system_updates

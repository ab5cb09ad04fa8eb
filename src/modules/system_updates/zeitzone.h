#pragma once
// IANA time zones of the maintenance windows: the system's database on Linux, a copy of it built
// into the executable on Windows (zeitzone_linux.cpp, zeitzone_windows.cpp).
#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"

namespace tlx::modules::system_updates {

class Zeitzone {
 public:
  virtual ~Zeitzone() = default;
  virtual std::chrono::local_seconds lokal(std::chrono::sys_seconds t) const = 0;
  // The earliest moment that shows local time l; a local time skipped by a clock change is the
  // moment of that change.
  virtual std::chrono::sys_seconds frueheste(std::chrono::local_seconds l) const = 0;
};

// Zones live as long as the process.
core::Result<const Zeitzone*> zoneFinden(const std::string& name);

}  // namespace tlx::modules::system_updates

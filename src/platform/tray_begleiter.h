#pragma once
// The tray companion as the self-updater sees it. Kept here, below both, so that the updater
// never depends on the tray's desktop pieces and the tray never on the updater.
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tlx::platform {

class TrayBegleiter {
 public:
  virtual ~TrayBegleiter() = default;
  // The tray executable's file name in the agent's folder.
  virtual std::string DateiName() const = 0;
  // Restarts the running trays so that they run the file now on disk.
  virtual core::Status NeuStarten(const core::Context& ctx) = 0;
};

}  // namespace tlx::platform

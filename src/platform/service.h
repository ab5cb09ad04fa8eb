#pragma once
// What the service host needs of the program, and the console's stop signals.
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tlx::platform {

class DienstProgramm {
 public:
  virtual ~DienstProgramm() = default;
  // Launches the agent's start-up in a task of its own and returns at once.
  virtual core::Status Start() = 0;
  // Stops everything; never hangs.
  virtual core::Status Stop() = 0;
  // The reason of the coming stop; the last call before Stop wins.
  virtual void VorBeenden(const std::string& grund) = 0;
};

// True when the service manager started this process (no console to ask questions on).
bool IsService();

// Catches SIGINT and SIGTERM from now on; until then they end the process as usual.
void CatchStopSignals();
// Waits for a caught SIGINT/SIGTERM; returns its name ("interrupt", "terminated"), or empty when ctx ended.
std::string WaitForStopSignal(const core::Context& ctx);

}  // namespace tlx::platform

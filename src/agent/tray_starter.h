#pragma once
// The tray launcher of this system (tray_starter_linux.cpp, tray_starter_windows.cpp).
#include <memory>
#include <ostream>
#include <string>

#include "core/context.h"
#include "platform/tray_begleiter.h"

namespace tlx::agent {

struct TrayEinstellung {
  std::string agent_exe;  // the running agent's executable
  bool als_dienst = true;  // the autostart entry is kept only by the service
};

// Also the self-updater's tray companion.
std::shared_ptr<platform::TrayStarter> NeuerTrayStarter(const TrayEinstellung& e);
// The tray's part of --install and --uninstall; what fails is a warning on err.
void TrayInstallieren(const TrayEinstellung& e, std::ostream& err);
void TrayEntfernen(const TrayEinstellung& e);

}  // namespace tlx::agent

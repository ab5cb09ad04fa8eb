#include "agent/tray_starter.h"

namespace tlx::agent {

// The Windows launcher (Run key, sessions through WTS) comes with the platform layer's tray
// companion; until then no tray is started.
std::shared_ptr<TrayStarter> NeuerTrayStarter(const TrayEinstellung&) { return nullptr; }

void TrayInstallieren(const TrayEinstellung&, std::ostream& err) {
  err << "Warnung: Tray-Autostart nicht eingerichtet: not available on this system\n";
}

void TrayEntfernen(const TrayEinstellung&) {}

}  // namespace tlx::agent

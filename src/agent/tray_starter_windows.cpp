#include "agent/tray_starter.h"
#include "platform/windows/tray_begleiter_windows.h"

namespace tlx::agent {

namespace {

platform::WindowsBegleiter::Optionen optionen(const TrayEinstellung& e) {
  platform::WindowsBegleiter::Optionen o;
  o.agent_exe = e.agent_exe;
  o.als_dienst = e.als_dienst;
  return o;
}

}  // namespace

std::shared_ptr<platform::TrayStarter> NeuerTrayStarter(const TrayEinstellung& e) {
  return std::make_shared<platform::WindowsBegleiter>(optionen(e));
}

void TrayInstallieren(const TrayEinstellung& e, std::ostream& err) {
  if (auto st = platform::WindowsBegleiter(optionen(e)).AutostartSchreiben(core::Context()); !st) {
    err << "Warnung: Tray-Autostart nicht eingerichtet: " << st.error().text() << "\n";
  }
}

void TrayEntfernen(const TrayEinstellung& e) { platform::WindowsBegleiter(optionen(e)).CleanupAutostart(core::Context()); }

}  // namespace tlx::agent

#include "agent/tray_starter.h"
#include "platform/systempfad.h"
#include "secrets/secrets.h"
#include "tray/starter.h"

namespace tlx::agent {

namespace {

tray::Starter::Optionen optionen(const TrayEinstellung& e) {
  tray::Starter::Optionen o;
  o.agent_exe = e.agent_exe;
  o.als_dienst = e.als_dienst;
  o.autostart_dir = platform::SystemPfad(tray::kAutostartVerzeichnis);
  o.systemd_laufzeit = platform::SystemPfad(o.systemd_laufzeit);
  return o;
}

}  // namespace

std::shared_ptr<platform::TrayStarter> NeuerTrayStarter(const TrayEinstellung& e) {
  return std::make_shared<tray::Starter>(optionen(e));
}

void TrayInstallieren(const TrayEinstellung& e, std::ostream& err) {
  tray::Starter starter(optionen(e));
  if (auto st = starter.AutostartSchreiben(core::Context()); !st) {
    err << "Warnung: Tray-Autostart nicht eingerichtet: " << st.error().text() << "\n";
  }
  if (auto st = starter.TrayGruppeAnlegen(core::Context()); !st) {
    err << "Warnung: Gruppe " << secrets::kTrayGruppe << " nicht angelegt (Tray-Symbole koennen den Dienst nicht "
        << "erreichen): " << st.error().text() << "\n";
  }
}

void TrayEntfernen(const TrayEinstellung& e) { tray::Starter(optionen(e)).CleanupAutostart(core::Context()); }

}  // namespace tlx::agent

#pragma once
// What the tray needs of a desktop: the icon's menu and tooltip, a password dialog, a message box,
// and opening a file or folder. One implementation per desktop; tests script it.
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"

namespace tlx::tray {

enum class Aktion { keine, info, log_oeffnen, ordner_oeffnen, status_aktualisieren, freigabe, dienst_beenden, tray_beenden };

struct Eintrag {
  Aktion aktion = Aktion::keine;  // keine with an empty text: a separator
  std::string text;
  std::string tooltip;
  bool aktiv = true;
};

class Oberflaeche {
 public:
  virtual ~Oberflaeche() = default;
  virtual void MenuZeigen(const std::vector<Eintrag>& eintraege) = 0;
  virtual void TooltipSetzen(const std::string& text) = 0;
  // The password typed in; nullopt when the dialog was cancelled, closed or timed out. Returns
  // when ctx ends.
  virtual std::optional<std::string> PasswortFragen(const core::Context& ctx, const std::string& aufforderung) = 0;
  // Modal; returns when the box is closed.
  virtual void Meldung(const std::string& titel, const std::string& text) = 0;
  // Started and not waited for; errors are ignored.
  virtual void Oeffnen(const std::string& pfad) = 0;
};

}  // namespace tlx::tray

#pragma once
// The tray launcher on Linux: the XDG autostart entry, the tray started into every local desktop
// session that has none, and the trays stopped by their executable.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "platform/linux/sitzungen.h"
#include "platform/tray_begleiter.h"

namespace tlx::tray {

inline constexpr const char* kTrayDatei = "telvarinox-agent-tray";
inline constexpr const char* kAutostartVerzeichnis = "/etc/xdg/autostart";
inline constexpr const char* kAutostartDatei = "telvarinox-agent-tray.desktop";

// An argument of a desktop entry's Exec line, quoted as the entry format wants it.
std::string DesktopArgument(const std::string& arg);

// Also the tray companion that the self-updater restarts after swapping the tray file.
class Starter : public platform::TrayStarter {
 public:
  struct Optionen {
    std::string agent_exe;  // the running agent's executable
    std::string autostart_dir = kAutostartVerzeichnis;
    bool als_dienst = true;  // the autostart entry is kept only by the service
    platform::Sitzungen::Optionen system{};
    // Under systemd (its runtime folder exists) a tray goes into a scope of the user's own manager
    // through systemd-run; without it, or without the user's manager, it is started plainly.
    std::string systemd_laufzeit = "/run/systemd/system";
    std::string systemd_run = "/usr/bin/systemd-run";
  };
  explicit Starter(Optionen o)
      : TrayStarter(o.agent_exe, o.als_dienst), o_(std::move(o)), sitzungen_(o_.system) {}

  std::string DateiName() const override { return kTrayDatei; }
  core::Status NeuStarten(const core::Context& ctx) override;

  std::string AutostartPfad() const;

  // Creates the group whose members' trays may read tray-info.json (--install); an existing one
  // is kept.
  core::Status TrayGruppeAnlegen(const core::Context& ctx);

  core::Status AutostartSchreiben(const core::Context& ctx) override;
  void CleanupAutostart(const core::Context& ctx) override;

  // Starts the tray in each local graphical session of a user that has none. No error when every
  // session has one; the error of the last failed start otherwise.
  core::Status StartInActiveSessions(const core::Context& ctx) override;
  // Stops every tray process (the tray file's, and the agent's started with --tray).
  core::Status TraysBeenden();

 private:
  std::vector<platform::Prozess> trays() const;
  std::vector<std::string> scope_praefix(const platform::Sitzung& s) const;
  bool AutostartDa() const override;

  Optionen o_;
  platform::Sitzungen sitzungen_;
};

}  // namespace tlx::tray

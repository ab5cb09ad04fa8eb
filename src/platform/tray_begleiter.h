#pragma once
// The tray companion as the self-updater sees it, and what the tray launchers of both systems
// share. Kept here, below both, so that the updater never depends on the tray's desktop pieces
// and the tray never on the updater.
#include <string>
#include <vector>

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

// A launcher: the autostart entry for every logon, kept by the service, and the tray started into
// the users' sessions, which the service cannot show itself. The system's launcher supplies the
// entry and the sessions.
class TrayStarter : public TrayBegleiter {
 public:
  TrayStarter(std::string agent_exe, bool als_dienst) : agent_exe_(std::move(agent_exe)), als_dienst_(als_dienst) {}

  // The windowless tray file beside the agent if it is there, else the agent with --tray.
  std::vector<std::string> TrayProgramm() const;

  // Writes the entry (--install); failures are returned.
  virtual core::Status AutostartSchreiben(const core::Context& ctx) = 0;
  // AutostartSchreiben under the service manager only; failures are logged.
  void EnsureAutostart(const core::Context& ctx);
  // Removes the entry and stops every tray (--uninstall); failures are logged.
  virtual void CleanupAutostart(const core::Context& ctx) = 0;
  // Starts the tray in each user session that has none; no error when each has one.
  virtual core::Status StartInActiveSessions(const core::Context& ctx) = 0;

  // The service's spawner: the entry once, then the trays at once and every 60 s until ctx ends.
  void Spawner(const core::Context& ctx);

 protected:
  // Whether the entry is still in place; one that went is written again by the spawner.
  virtual bool AutostartDa() const { return true; }
  std::string tray_exe() const;
  bool tray_datei_da() const;
  const std::string& agent_exe() const { return agent_exe_; }
  bool als_dienst() const { return als_dienst_; }

 private:
  std::string agent_exe_;
  bool als_dienst_;
};

}  // namespace tlx::platform

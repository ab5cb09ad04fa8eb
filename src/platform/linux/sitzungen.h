#pragma once
// Desktop sessions through logind, processes by executable in /proc, and a start as a session's
// user: what the tray launcher needs of the system.
#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/linux/systemd.h"

namespace tlx::platform {

struct Sitzung {
  std::string id;
  uid_t uid = 0;
  std::string benutzer;
  bool remote = false;
  bool aktiv = false;   // State=active
  std::string typ;      // x11, wayland, tty, ...
  std::string klasse;   // user, greeter, ...
  std::string display;  // X11 display of the session, may be empty
  std::string laufzeit_dir;  // XDG_RUNTIME_DIR of the user
};

// A local graphical session of a user that is in front of the screen.
bool IstGrafischLokal(const Sitzung& s);

struct BenutzerStart {
  std::vector<std::string> argv;
  uid_t uid = 0;
  std::map<std::string, std::string> env;  // the whole environment; nothing of ours is inherited
};

// Starts argv[0] as uid (its groups, home as working directory) in a session and process group of
// its own, detached, standard streams on /dev/null. Never as root. Errors: the user's lookup or
// the exec's errno.
core::Status StartAlsBenutzer(const BenutzerStart& s);

struct Prozess {
  pid_t pid = 0;
  uid_t uid = 0;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // only what the launcher asks for
  std::string cgroup;
};

class Sitzungen {
 public:
  struct Optionen {
    Ausfuehrer ausfuehren = core::run_process;
    std::string proc = "/proc";
    std::function<core::Status(const BenutzerStart&)> starten = StartAlsBenutzer;
    std::function<int(pid_t, int)> signal = [](pid_t p, int sig) { return ::kill(p, sig); };
  };
  explicit Sitzungen(Optionen o) : o_(std::move(o)) {}

  // All sessions logind knows. Errors: "loginctl ...: %v".
  core::Result<std::vector<Sitzung>> Auflisten(const core::Context& ctx) const;
  // The session's desktop environment for a program started into it.
  std::map<std::string, std::string> Umgebung(const Sitzung& s) const;
  // Processes whose executable is exe (also once the file was replaced on disk).
  std::vector<Prozess> ProzesseVon(const std::string& exe) const;
  // SIGTERM; the process that is already gone does not count as a failure.
  core::Status Beenden(pid_t pid) const;
  core::Status Starten(const BenutzerStart& s) const { return o_.starten(s); }

 private:
  core::Result<std::string> loginctl(const core::Context& ctx, const std::vector<std::string>& args) const;
  Optionen o_;
};

}  // namespace tlx::platform

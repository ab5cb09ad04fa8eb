#pragma once
// The console of a run by hand, per system (konsole_linux.cpp, konsole_windows.cpp).
#include <memory>
#include <ostream>

namespace tlx::agent {

bool StdinIstTerminal();
// Whether a service's standard error reaches the system's log (systemd's journal; not so for a
// Windows service, whose records stay in the log file).
bool DienstStderrIstProtokoll();

// Turns echo of the console's input off for its lifetime: a typed password must not show on screen.
class OhneEcho {
 public:
  OhneEcho();
  ~OhneEcho();
  OhneEcho(const OhneEcho&) = delete;
  OhneEcho& operator=(const OhneEcho&) = delete;
  bool active() const { return zustand_ != nullptr; }

 private:
  struct Zustand;
  std::unique_ptr<Zustand> zustand_;  // the console's mode before; null when echo was not changed
};

// The tray is a separate file beside the agent (the agent links no desktop library), run in its
// place. Returns the exit code when that is impossible.
int TrayAusfuehren(std::ostream& err);

}  // namespace tlx::agent

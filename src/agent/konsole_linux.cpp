#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "agent/konsole.h"
#include "core/file.h"
#include "tray/starter.h"

namespace tlx::agent {

bool StdinIstTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool DienstStderrIstProtokoll() { return true; }

struct OhneEcho::Zustand {
  termios alt{};
};

OhneEcho::OhneEcho() {
  auto z = std::make_unique<Zustand>();
  if (::tcgetattr(STDIN_FILENO, &z->alt) != 0) return;
  termios t = z->alt;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0) zustand_ = std::move(z);
}

OhneEcho::~OhneEcho() {
  if (zustand_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &zustand_->alt);
}

int TrayAusfuehren(std::ostream& err) {
  std::string exe = core::executable_path();
  std::string datei = core::join_path(core::dir_name(exe), tray::kTrayDatei);
  if (exe.empty() || !core::file_exists(datei)) {
    err << "tray: " << tray::kTrayDatei << " fehlt neben dem Programm -- kein Tray-Symbol moeglich\n";
    return 1;
  }
  char* argv[] = {datei.data(), nullptr};
  ::execv(datei.c_str(), argv);
  err << "tray: " << datei << " nicht startbar: " << core::errno_error("execv", errno).text() << "\n";
  return 1;
}

}  // namespace tlx::agent

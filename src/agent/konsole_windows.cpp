#include <windows.h>

#include "agent/konsole.h"

namespace tlx::agent {

namespace {
HANDLE eingabe() { return ::GetStdHandle(STD_INPUT_HANDLE); }
}  // namespace

bool StdinIstTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(eingabe(), &mode) != 0;
}

struct OhneEcho::Zustand {
  DWORD alt = 0;
};

OhneEcho::OhneEcho() {
  auto z = std::make_unique<Zustand>();
  if (::GetConsoleMode(eingabe(), &z->alt) == 0) return;
  if (::SetConsoleMode(eingabe(), z->alt & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0) zustand_ = std::move(z);
}

OhneEcho::~OhneEcho() {
  if (zustand_) ::SetConsoleMode(eingabe(), zustand_->alt);
}

int TrayAusfuehren(std::ostream& err) {
  err << "tray: --tray is not available on this system\n";
  return 1;
}

}  // namespace tlx::agent

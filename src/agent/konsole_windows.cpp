#include <windows.h>

#include "agent/konsole.h"
#include "core/file.h"
#include "core/windows/win32.h"
#include "platform/windows/tray_begleiter_windows.h"

namespace tlx::agent {

namespace {
HANDLE eingabe() { return ::GetStdHandle(STD_INPUT_HANDLE); }
}  // namespace

bool StdinIstTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(eingabe(), &mode) != 0;
}

bool DienstStderrIstProtokoll() { return false; }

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
  std::string exe = core::executable_path();
  std::string datei = core::join_path(core::dir_name(exe), platform::kTrayExe);
  if (exe.empty() || !core::file_exists(datei)) {
    err << "tray: " << platform::kTrayExe << " fehlt neben dem Programm -- kein Tray-Symbol moeglich\n";
    return 1;
  }
  // Windows has no exec: the tray runs as a child, and this process lives and ends with it.
  std::wstring zeile = L"\"" + core::win32::widen(datei) + L"\"";
  // Our standard handles go along (the only ones inherited: nothing else of this process is
  // inheritable), so that the tray's lines reach whoever ran --tray.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, zeile.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    err << "tray: " << datei << " nicht startbar: " << core::win32::win_error("CreateProcess", ::GetLastError()).text()
        << "\n";
    return 1;
  }
  core::win32::Handle prozess(pi.hProcess), faden(pi.hThread);
  ::WaitForSingleObject(prozess.get(), INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(prozess.get(), &code);
  return static_cast<int>(code);
}

}  // namespace tlx::agent

// telvarinox-agent-tray.exe: the tray companion on a Windows desktop (notification-area icon,
// popup menu, message boxes and a password dialog of its own, all plain Win32).
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <iterator>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/file.h"
#include "core/strings.h"
#include "core/task.h"
#include "core/windows/win32.h"
#include "tray/tray.h"

using namespace tlx;
using core::win32::narrow;
using core::win32::widen;

namespace {

constexpr UINT kIconNachricht = WM_APP + 1;  // the notification area's clicks
constexpr UINT kEnde = WM_APP + 2;           // the click task has ended: the tray quits
constexpr UINT kIconId = 1;
constexpr UINT kErsterBefehl = 100;  // menu command ids: kErsterBefehl + index of the entry
constexpr UINT kDialogZeit = 5 * 60 * 1000;
constexpr int kIconRessource = 1;
constexpr UINT kMeldungStil = MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST;  // 0x50040

core::Context g_ctx = core::with_cancel(core::Context());
HINSTANCE g_inst = nullptr;
HWND g_fenster = nullptr;
UINT g_taskbar_neu = 0;  // Explorer restarted: the icon is added again
std::atomic<DWORD> g_klick_thread{0};  // the click task's thread, whose boxes close at the end

void meldung_aus(const char* text) {
  std::fputs(text, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// Texts in the Win32 controls want CR LF.
std::wstring fenster_text(const std::string& utf8) {
  std::wstring w = widen(utf8), out;
  for (wchar_t c : w) {
    if (c == L'\n' && (out.empty() || out.back() != L'\r')) out += L'\r';
    out += c;
  }
  return out;
}

class Win32Oberflaeche : public tray::Oberflaeche {
 public:
  void MenuZeigen(const std::vector<tray::Eintrag>& eintraege) override {
    std::lock_guard lk(mu_);
    eintraege_ = eintraege;
  }

  void TooltipSetzen(const std::string& text) override {
    std::lock_guard lk(mu_);
    tip_ = widen(text);
    if (icon_da_) icon_melden(NIM_MODIFY);
  }

  std::optional<std::string> PasswortFragen(const core::Context& ctx, const std::string& aufforderung) override;

  void Meldung(const std::string& titel, const std::string& text) override {
    if (g_ctx.done()) return;
    g_klick_thread = ::GetCurrentThreadId();
    ::MessageBoxW(nullptr, fenster_text(text).c_str(), widen(titel).c_str(), kMeldungStil);
  }

  void Oeffnen(const std::string& pfad) override {
    // The log in the editor, the folder in Explorer; the path is one quoted argument.
    std::wstring w = widen(pfad);
    DWORD attr = ::GetFileAttributesW(w.c_str());
    bool ordner = attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
    std::wstring arg = L"\"" + w + L"\"";
    ::ShellExecuteW(nullptr, L"open", ordner ? L"explorer.exe" : L"notepad.exe", arg.c_str(), nullptr, SW_SHOWNORMAL);
  }

  // Main thread: the icon in the notification area.
  bool IconHinzufuegen() {
    std::lock_guard lk(mu_);
    icon_da_ = icon_melden(NIM_ADD);
    return icon_da_;
  }
  void IconEntfernen() {
    std::lock_guard lk(mu_);
    if (icon_da_) icon_melden(NIM_DELETE);
    icon_da_ = false;
  }

  // Main thread: the menu at the cursor; the chosen entry's action, or keine.
  tray::Aktion MenuAuswahl(HWND fenster) {
    std::vector<tray::Eintrag> eintraege;
    {
      std::lock_guard lk(mu_);
      eintraege = eintraege_;
    }
    HMENU menu = ::CreatePopupMenu();
    for (size_t i = 0; i < eintraege.size(); ++i) {
      const auto& e = eintraege[i];
      if (e.text.empty()) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING | (e.aktiv ? 0 : MF_GRAYED);
      ::AppendMenuW(menu, flags, kErsterBefehl + i, widen(e.text).c_str());
    }
    POINT p{};
    ::GetCursorPos(&p);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(fenster);
    UINT befehl = static_cast<UINT>(
        ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, p.x, p.y, 0, fenster, nullptr));
    ::PostMessageW(fenster, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (befehl < kErsterBefehl || befehl - kErsterBefehl >= eintraege.size()) return tray::Aktion::keine;
    return eintraege[befehl - kErsterBefehl].aktion;
  }

 private:
  // Under mu_.
  bool icon_melden(DWORD was) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = g_fenster;
    d.uID = kIconId;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kIconNachricht;
    d.hIcon = icon();
    // The tooltip field holds 127 characters; a longer text is cut there.
    size_t n = std::min(tip_.size(), static_cast<size_t>(std::size(d.szTip) - 1));
    std::wmemcpy(d.szTip, tip_.data(), n);
    d.szTip[n] = L'\0';
    return ::Shell_NotifyIconW(was, &d) != FALSE;
  }

  HICON icon() {
    if (!icon_) {
      icon_ = static_cast<HICON>(::LoadImageW(g_inst, MAKEINTRESOURCEW(kIconRessource), IMAGE_ICON,
                                              ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
      if (!icon_) icon_ = ::LoadIconW(nullptr, IDI_INFORMATION);
    }
    return icon_;
  }

  std::mutex mu_;  // guards what follows
  std::vector<tray::Eintrag> eintraege_;
  std::wstring tip_ = L"telvarinox Agent";
  bool icon_da_ = false;
  HICON icon_ = nullptr;
};

// The password dialog: a window of the click task's thread with a message loop of its own.
struct Dialog {
  HWND fenster = nullptr, eingabe = nullptr;
  bool ok = false;
  bool fertig = false;
};

LRESULT CALLBACK dialog_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* d = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (msg) {
    case WM_COMMAND:
      if (d && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
        d->ok = LOWORD(wp) == IDOK;
        d->fertig = true;
        return 0;
      }
      break;
    case WM_TIMER:  // left open too long: cancelled
    case WM_CLOSE:
      if (d) d->fertig = true;
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(h, msg, wp, lp);
}

HWND kind(HWND eltern, const wchar_t* klasse, const std::wstring& text, DWORD stil, int x, int y, int b, int hoehe,
          int id) {
  HWND w = ::CreateWindowExW(0, klasse, text.c_str(), WS_CHILD | WS_VISIBLE | stil, x, y, b, hoehe, eltern,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), g_inst, nullptr);
  ::SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)), TRUE);
  return w;
}

std::optional<std::string> Win32Oberflaeche::PasswortFragen(const core::Context& ctx, const std::string& aufforderung) {
  if (ctx.done()) return std::nullopt;
  g_klick_thread = ::GetCurrentThreadId();
  Dialog d;
  DWORD stil = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  DWORD ex = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST;
  int breite = 400, hoehe = 175;
  int x = (::GetSystemMetrics(SM_CXSCREEN) - breite) / 2, y = (::GetSystemMetrics(SM_CYSCREEN) - hoehe) / 2;
  d.fenster = ::CreateWindowExW(ex, L"TelvarinoxPasswort", L"telvarinox Agent", stil, x, y, breite, hoehe, nullptr,
                                nullptr, g_inst, nullptr);
  if (!d.fenster) return std::nullopt;
  ::SetWindowLongPtrW(d.fenster, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&d));
  kind(d.fenster, L"STATIC", fenster_text(aufforderung), SS_LEFT, 12, 12, 360, 45, -1);
  d.eingabe = kind(d.fenster, L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 12, 60, 360, 22, 10);
  kind(d.fenster, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 216, 95, 75, 24, IDOK);
  kind(d.fenster, L"BUTTON", L"Abbrechen", WS_TABSTOP | BS_PUSHBUTTON, 297, 95, 75, 24, IDCANCEL);
  ::SetTimer(d.fenster, 1, kDialogZeit, nullptr);
  HWND fenster = d.fenster;
  auto abbruch = ctx.on_cancel([fenster] { ::PostMessageW(fenster, WM_CLOSE, 0, 0); });
  ::ShowWindow(d.fenster, SW_SHOW);
  ::SetForegroundWindow(d.fenster);
  ::SetFocus(d.eingabe);

  MSG m;
  while (!d.fertig && !ctx.done() && ::GetMessageW(&m, nullptr, 0, 0) > 0) {
    // Enter is OK, Escape is Abbrechen, Tab moves between the controls.
    if (::IsDialogMessageW(d.fenster, &m)) continue;
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  std::optional<std::string> pw;
  if (d.ok && !ctx.done()) {
    int n = ::GetWindowTextLengthW(d.eingabe);
    std::wstring w(static_cast<size_t>(n) + 1, L'\0');
    w.resize(static_cast<size_t>(::GetWindowTextW(d.eingabe, w.data(), n + 1)));
    if (!w.empty()) pw = narrow(w);
    ::SecureZeroMemory(w.data(), w.size() * sizeof(wchar_t));
  }
  ::SetWindowTextW(d.eingabe, L"");
  ::KillTimer(d.fenster, 1);
  ::DestroyWindow(d.fenster);
  return pw;
}

Win32Oberflaeche* g_ui = nullptr;
tray::Tray* g_tray = nullptr;

LRESULT CALLBACK fenster_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kIconNachricht) {
    if (lp == WM_RBUTTONUP || lp == WM_LBUTTONUP || lp == WM_CONTEXTMENU) {
      tray::Aktion a = g_ui->MenuAuswahl(h);
      if (a != tray::Aktion::keine && g_tray) g_tray->Geklickt(a);
    }
    return 0;
  }
  if (g_taskbar_neu != 0 && msg == g_taskbar_neu) {
    g_ui->IconHinzufuegen();
    return 0;
  }
  switch (msg) {
    case WM_CLOSE:  // taskkill without /F, or the end of the session
    case kEnde:
      ::DestroyWindow(h);
      return 0;
    case WM_ENDSESSION:
      if (wp) ::DestroyWindow(h);
      return 0;
    case WM_DESTROY:
      g_ui->IconEntfernen();
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(h, msg, wp, lp);
}

bool klassen_anmelden() {
  WNDCLASSEXW k{};
  k.cbSize = sizeof k;
  k.lpfnWndProc = fenster_proc;
  k.hInstance = g_inst;
  k.lpszClassName = L"TelvarinoxAgentTray";
  if (!::RegisterClassExW(&k)) return false;
  WNDCLASSEXW d{};
  d.cbSize = sizeof d;
  d.lpfnWndProc = dialog_proc;
  d.hInstance = g_inst;
  d.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  d.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  d.hIcon = ::LoadIconW(g_inst, MAKEINTRESOURCEW(kIconRessource));
  d.lpszClassName = L"TelvarinoxPasswort";
  return ::RegisterClassExW(&d) != 0;
}

// Closes the boxes and the dialog the click task has open, so that it can end.
void klick_fenster_schliessen() {
  DWORD t = g_klick_thread;
  if (t == 0) return;
  ::EnumThreadWindows(
      t,
      [](HWND w, LPARAM) -> BOOL {
        ::PostMessageW(w, WM_CLOSE, 0, 0);
        return TRUE;
      },
      0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR args, int) {
  if (args && *args) {
    meldung_aus("usage: telvarinox-agent-tray.exe (no arguments)");
    return 2;
  }
  g_inst = inst;
  std::string exe = core::executable_path();
  std::string agent_dir = exe.empty() ? "." : core::dir_name(exe);
  if (!klassen_anmelden()) {
    meldung_aus(("tray: Fensterklasse nicht anmeldbar: " + core::win32::win_error("RegisterClassEx", ::GetLastError()).text()).c_str());
    return 1;
  }
  g_taskbar_neu = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window rather than a message-only one: taskkill and the end of the
  // session reach top-level windows only.
  g_fenster = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"TelvarinoxAgentTray", L"telvarinox Agent", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, inst, nullptr);
  if (!g_fenster) {
    meldung_aus(("tray: Fenster nicht anlegbar: " + core::win32::win_error("CreateWindowEx", ::GetLastError()).text()).c_str());
    return 1;
  }
  Win32Oberflaeche ui;
  g_ui = &ui;
  if (!ui.IconHinzufuegen()) meldung_aus("tray: kein Infobereich -- Symbol wird beim Start von Explorer gezeigt");
  tray::Tray tray(agent_dir, ui);
  g_tray = &tray;
  tray.Bereit();

  std::atomic<bool> klicks_fertig{false};
  core::Task klicks("tray-klicks", [&] {
    tray.Laufen(g_ctx);
    klicks_fertig = true;
    ::PostMessageW(g_fenster, kEnde, 0, 0);
  });
  meldung_aus("tray: bereit");
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  g_ctx.cancel();
  // A box the task shows at this moment may only just be opening: closed until the task is out.
  while (!klicks_fertig) {
    klick_fenster_schliessen();
    ::Sleep(50);
  }
  klicks.join();
  g_tray = nullptr;
  meldung_aus("tray: beendet");
  return 0;
}

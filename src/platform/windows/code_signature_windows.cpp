// Authenticode on Windows: the system's own verdict through WinVerifyTrustEx.
#include <windows.h>
// wintrust.h needs windows.h first.
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>

#include "core/windows/win32.h"
#include "platform/code_signature.h"

namespace tlx::platform {

core::Status PruefeCodeSignatur(const std::string& path) {
  std::wstring wpath = core::win32::widen(path);
  WINTRUST_FILE_INFO datei{};
  datei.cbStruct = sizeof datei;
  datei.pcwszFilePath = wpath.c_str();
  WINTRUST_DATA daten{};
  daten.cbStruct = sizeof daten;
  daten.dwUIChoice = WTD_UI_NONE;
  // No revocation check: a server that reaches the platform but not the certificate
  // authorities' revocation servers would otherwise refuse every release.
  daten.fdwRevocationChecks = WTD_REVOKE_NONE;
  daten.dwUnionChoice = WTD_CHOICE_FILE;
  daten.pFile = &datei;
  daten.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID aktion = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  HWND kein_fenster = static_cast<HWND>(INVALID_HANDLE_VALUE);
  HRESULT r = ::WinVerifyTrustEx(kein_fenster, &aktion, &daten);
  // The state is released whatever the verdict was.
  daten.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrustEx(kein_fenster, &aktion, &daten);
  if (r == ERROR_SUCCESS) return {};
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(r));
  return core::fail(core::win32::win_error(path + ": WinVerifyTrust " + code, static_cast<DWORD>(r)));
}

bool CodeSignaturGeprueft() { return true; }

}  // namespace tlx::platform

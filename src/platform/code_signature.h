#pragma once
// The operating system's verdict on an executable's publisher signature.
#include <functional>
#include <string>

#include "core/error.h"

namespace tlx::platform {

// Whether the operating system trusts the executable at path as signed and unmodified.
//
// Windows: WinVerifyTrustEx with WINTRUST_ACTION_GENERIC_VERIFY_V2
// on the file, revocation checks of the whole chain, no user interface, the state data closed
// again (WTD_STATEACTION_CLOSE) on every path. Any result other than ERROR_SUCCESS is an error
// that names the file and the WinVerifyTrust code. Only that proves the Authenticode digest
// matches the file: the organisation read from the PKCS#7 signer says who signed, not what.
//
// Linux: executables carry no publisher signature; the signed release manifest and its digest
// are the whole trust chain, so this accepts every file.
core::Status PruefeCodeSignatur(const std::string& path);

// False where PruefeCodeSignatur accepts every file (so a caller can say so in its log).
bool CodeSignaturGeprueft();

// The check of a downloaded release: PruefeCodeSignatur, then who signed it (unterzeichner, the
// organisation check), each failure named as the new file's Windows signature. Where executables
// carry no signature it accepts every file and does not ask unterzeichner.
inline core::Status PruefeReleaseSignatur(const std::string& path,
                                          const std::function<core::Status(const std::string& path)>& unterzeichner) {
  if (!CodeSignaturGeprueft()) return {};
  if (auto st = PruefeCodeSignatur(path); !st) {
    return core::fail(core::wrap(st.error(), "Windows-Signatur der neuen Datei ungueltig"));
  }
  if (auto st = unterzeichner(path); !st) return core::fail(core::wrap(st.error(), "Windows-Signatur der neuen Datei"));
  return {};
}

}  // namespace tlx::platform

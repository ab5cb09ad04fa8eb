// DPAPI in machine scope, and the access rights of secret files.
#include <windows.h>
#include <aclapi.h>
#include <dpapi.h>
#include <sddl.h>

#include "core/windows/win32.h"
#include "platform/data_protection.h"

namespace tlx::platform {

namespace {

using core::Result;
using core::Status;
using core::win32::widen;
using core::win32::win_error;

// Any process of this machine that can read the file can decrypt it; no other machine can.
constexpr DWORD kFlags = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE;

std::string take(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

DATA_BLOB blob(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

std::string last_error_text() { return win_error("", ::GetLastError()).text().substr(2); }

class WindowsProtector : public DataProtector {
 public:
  Result<std::string> Protect(std::string_view plain) const override {
    if (plain.empty()) return core::fail("empty plaintext");
    DATA_BLOB in = blob(plain), out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kFlags, &out))
      return core::fail("CryptProtectData failed: " + last_error_text());
    return take(out);
  }

  Result<std::string> Unprotect(std::string_view sealed) const override {
    if (sealed.empty()) return core::fail("empty ciphertext");
    DATA_BLOB in = blob(sealed), out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kFlags, &out)) {
      return core::fail("CryptUnprotectData failed (vermutlich falsche Maschine oder geaenderter Machine-Key): " +
                        last_error_text());
    }
    return take(out);
  }

  // What "icacls <path> /inheritance:r /grant SYSTEM:F /grant *S-1-5-32-544:R" leaves, set
  // directly: no child process, and no dependence on localised account names.
  Status RestrictSecretFile(const std::string& path) const override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FR;;;BA)", SDDL_REVISION_1,
                                                                &sd, nullptr))
      return core::fail(win_error("restrict " + path, ::GetLastError()));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring wpath = widen(path);
    DWORD rc = ::SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
    ::LocalFree(sd);
    if (rc != ERROR_SUCCESS) return core::fail(win_error("restrict " + path, rc));
    return {};
  }
};

}  // namespace

const DataProtector& MachineProtector() {
  static const WindowsProtector p;
  return p;
}

}  // namespace tlx::platform

#include <windows.h>
#include <sddl.h>

#include "core/file.h"
#include "core/windows/win32.h"
#include "platform/instanz.h"

namespace tlx::platform {

namespace {

using core::win32::Handle;
using core::win32::widen;

// The lock covers one byte far past the content, so that the identity in front stays readable
// while the lock is held.
OVERLAPPED sperrbereich() {
  OVERLAPPED ov{};
  ov.Offset = 0;
  ov.OffsetHigh = 1;
  return ov;
}

std::optional<ProzessKennung> kennung_von(HANDLE h) {
  char buf[64];
  DWORD n = 0;
  OVERLAPPED ov{};
  if (!::ReadFile(h, buf, sizeof buf, &n, &ov) || n == 0) return std::nullopt;
  return KennungLesen(std::string_view(buf, n));
}

class WindowsSperre : public Instanzsperre {
 public:
  explicit WindowsSperre(Handle h) : h_(std::move(h)) {}
  ~WindowsSperre() override {
    OVERLAPPED ov = sperrbereich();
    ::UnlockFileEx(h_.get(), 0, 1, 0, &ov);
  }

 private:
  Handle h_;
};

}  // namespace

ProzessKennung EigenerProzess() {
  int64_t pid = ::GetCurrentProcessId();
  return {pid, ProzessStart(pid).value_or(0)};
}

std::optional<uint64_t> ProzessStart(int64_t pid) {
  Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!p.valid()) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(p.get(), &code) || code != STILL_ACTIVE) return std::nullopt;
  FILETIME erstellt{}, ende{}, kern{}, nutzer{};
  if (!::GetProcessTimes(p.get(), &erstellt, &ende, &kern, &nutzer)) return std::nullopt;
  return (static_cast<uint64_t>(erstellt.dwHighDateTime) << 32) | erstellt.dwLowDateTime;
}

core::Result<std::unique_ptr<Instanzsperre>> InstanzSperrenVersuch(const std::string& path) {
  // A new file for the system account and administrators alone: anyone who may read it may also
  // lock it.
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &sd,
                                                             nullptr)) {
    sa.lpSecurityDescriptor = sd;
  }
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD open_fehler = ::GetLastError();
  if (sd != nullptr) ::LocalFree(sd);
  if (!h.valid()) return core::fail(core::win32::win_error("open " + path, open_fehler));
  OVERLAPPED ov = sperrbereich();
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return core::fail(SperreBelegtFehler(path, kennung_von(h.get())));
    return core::fail(core::win32::win_error("lock " + path, e));
  }
  std::string text = KennungText(EigenerProzess());
  DWORD n = 0;
  LARGE_INTEGER null{};
  if (!::SetFilePointerEx(h.get(), null, nullptr, FILE_BEGIN) || !::SetEndOfFile(h.get()) ||
      !::WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n != text.size()) {
    DWORD e = ::GetLastError();
    OVERLAPPED los = sperrbereich();
    ::UnlockFileEx(h.get(), 0, 1, 0, &los);
    return core::fail(core::win32::win_error("write " + path, e));
  }
  return std::make_unique<WindowsSperre>(std::move(h));
}

Sperrtest InstanzPruefen(const std::string& path) {
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD e = ::GetLastError();
    bool fehlt = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    return {fehlt ? Sperrzustand::frei : Sperrzustand::unbekannt, std::nullopt};
  }
  // Windows cannot test a lock without taking it: a shared one for a moment, which a starting
  // agent rides out (InstanzSperren tries for a while).
  OVERLAPPED ov = sperrbereich();
  if (::LockFileEx(h.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    OVERLAPPED los = sperrbereich();
    ::UnlockFileEx(h.get(), 0, 1, 0, &los);
    return {Sperrzustand::frei, std::nullopt};
  }
  DWORD e = ::GetLastError();
  if (e != ERROR_LOCK_VIOLATION) return {Sperrzustand::unbekannt, std::nullopt};
  return {Sperrzustand::gehalten, kennung_von(h.get())};
}

}  // namespace tlx::platform

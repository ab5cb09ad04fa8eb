#pragma once
// Helpers for the Windows implementations (compiled only for Windows): UTF-8 <-> UTF-16 at the
// Win32 boundary, and Win32 error codes as core errors.
#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace tlx::core::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<what>: <system message>", with the kind derived from the code (not_found, permission, ...).
Error win_error(std::string_view what, DWORD code);
ErrorKind kind_from_win32(DWORD code);

// Closes a HANDLE once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tlx::core::win32

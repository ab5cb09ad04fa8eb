// core::remove_tree on Win32. Links and junctions are removed themselves, never what they point
// to; read-only files (Git's objects) are made writable first, as the owner may always do.
#include <windows.h>

#include <string>

#include "core/tree.h"
#include "core/windows/win32.h"

namespace tlx::core {

namespace {

using win32::widen;
using win32::win_error;

// The first failure is kept; the walk goes on, so that as much as possible goes.
void remove_below(const std::wstring& dir, DWORD& first_error) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && first_error == 0) first_error = e;
    return;
  }
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring child = dir + L"\\" + name;
    bool is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool is_link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
      ::SetFileAttributesW(child.c_str(), fd.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (is_dir && !is_link) remove_below(child, first_error);
    BOOL ok = is_dir ? ::RemoveDirectoryW(child.c_str()) : ::DeleteFileW(child.c_str());
    if (!ok && first_error == 0) first_error = ::GetLastError();
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
}

}  // namespace

Status remove_tree(const std::string& path) {
  if (path.empty()) return fail("remove " + path + ": not a removable directory");
  std::wstring w = widen(path);
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = n == 0 ? 0 : ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return fail("remove " + path + ": not a removable directory");
  full.resize(n);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  // What lies below the root ("C:\", "\\server\share"): one level is the whole of a top folder.
  size_t root = 3;
  if (full.starts_with(L"\\\\")) {
    root = full.find(L'\\', 2);
    root = root == std::wstring::npos ? full.size() : full.find(L'\\', root + 1);
    root = root == std::wstring::npos ? full.size() : root + 1;
  }
  size_t depth = 0;
  for (size_t i = root; i < full.size(); ++i) {
    if (i == root || full[i - 1] == L'\\') ++depth;
  }
  if (depth < 2) return fail("remove " + path + ": refusing to remove a top-level directory");
  // The long form: build trees (node_modules) go deeper than MAX_PATH.
  std::wstring longp = full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  DWORD attrs = ::GetFileAttributesW(longp.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return fail(win_error("remove " + path, e));
  }
  if (attrs & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(longp.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  DWORD first_error = 0;
  bool is_dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (is_dir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) remove_below(longp, first_error);
  BOOL ok = is_dir ? ::RemoveDirectoryW(longp.c_str()) : ::DeleteFileW(longp.c_str());
  if (!ok && first_error == 0) first_error = ::GetLastError();
  if (first_error != 0) return fail(win_error("remove " + path, first_error));
  return {};
}

}  // namespace tlx::core

// The file helpers of core/file.h on Win32. Paths are UTF-8; both separators are accepted. Of a
// POSIX mode only "closed to group and others" is kept (see Security); the final rights of secret
// files are the data protection layer's business.
#include <windows.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "core/file.h"
#include "core/windows/win32.h"

namespace tlx::core {

using win32::Handle;
using win32::widen;
using win32::win_error;

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::mutex& path_lock(const std::string& path) {
  static std::mutex locks[16];
  return locks[std::hash<std::string>{}(path) % 16];
}

Status write_handle(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return fail(win_error("write " + path, ::GetLastError()));
    data.remove_prefix(n);
  }
  // The rename that follows must not publish a file whose data is still in flight.
  if (!::FlushFileBuffers(h)) return fail(win_error("sync " + path, ::GetLastError()));
  return {};
}

std::string random_suffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, 'x');
  for (auto& c : s) c = kChars[gen() % (sizeof kChars - 1)];
  return s;
}

// A mode closed to group and others (a secret) becomes a protected DACL from the first byte on:
// the system, administrators and the owner, nothing inherited from the directory.
struct Security {
  explicit Security(mode_t mode) {
    if ((mode & 0077) != 0) return;
    PSECURITY_DESCRIPTOR d = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)",
                                                               SDDL_REVISION_1, &d, nullptr)) {
      sd = d;
      sa = SECURITY_ATTRIBUTES{sizeof sa, sd, FALSE};
    }
  }
  ~Security() {
    if (sd != nullptr) ::LocalFree(sd);
  }
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  SECURITY_ATTRIBUTES* attrs() { return sd != nullptr ? &sa : nullptr; }
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{};
};

// A new file that did not exist before (never an existing file or a planted link).
Result<Handle> create_new(const std::string& prefix, std::string& name, mode_t mode = 0644) {
  Security sec(mode);
  for (int i = 0; i < 100; ++i) {
    name = prefix + random_suffix();
    Handle h(::CreateFileW(widen(name).c_str(), GENERIC_WRITE, 0, sec.attrs(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid()) return h;
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return fail(win_error("open " + name, e));
  }
  return fail("open " + prefix + ": no unused name");
}

}  // namespace

Result<std::string> read_file(const std::string& path) { return read_file(path, SIZE_MAX); }

Result<std::string> read_file(const std::string& path, size_t max) {
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win_error("open " + path, ::GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > max) return fail("read " + path + ": more than " + std::to_string(max) + " bytes");
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return fail(win_error("read " + path, ::GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status write_file(const std::string& path, std::string_view data, mode_t mode) {
  Security sec(mode);
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, sec.attrs(), CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(win_error("open " + path, ::GetLastError()));
  return write_handle(h.get(), data, path);
}

Status write_new_file(const std::string& path, std::string_view data, mode_t mode) {
  Security sec(mode);
  // CREATE_NEW fails on anything at path, a link included.
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, sec.attrs(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return fail(win_error("open " + path, ::GetLastError()));
  return write_handle(h.get(), data, path);
}

// The folder's rights come from its parent's inheritable ACL; a mode closed to group and others
// protects the folders made here as it does a secret file.
Result<std::vector<std::string>> make_dirs(const std::string& dir, mode_t mode) {
  std::vector<std::string> made;
  if (dir.empty()) return fail(win_error("mkdir " + dir, ERROR_PATH_NOT_FOUND));
  Security sec(mode);
  size_t at = 0;
  // \\server\share is there or not; it cannot be made.
  if (dir.size() > 2 && is_sep(dir[0]) && is_sep(dir[1])) {
    at = 2;
    for (int part = 0; part < 2 && at < dir.size(); ++part) {
      while (at < dir.size() && !is_sep(dir[at])) ++at;
      if (part == 0 && at < dir.size()) ++at;
    }
  }
  while (at < dir.size()) {
    size_t sep = at + 1;
    while (sep < dir.size() && !is_sep(dir[sep])) ++sep;
    std::string prefix = dir.substr(0, sep);
    at = sep;
    if (is_sep(prefix.back()) || prefix.back() == ':') continue;
    if (::CreateDirectoryW(widen(prefix).c_str(), sec.attrs())) {
      made.push_back(prefix);
      continue;
    }
    DWORD e = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(widen(prefix).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return fail(win_error("mkdir " + dir, e == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : e));
  }
  return made;
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  std::lock_guard lk(path_lock(path));
  std::string tmp;
  auto h = create_new(path + ".tmp.", tmp, mode);
  if (!h) return fail(wrap(h.error(), "write tmp"));
  auto st = write_handle(h->get(), data, tmp);
  h->reset();
  if (!st) {
    ::DeleteFileW(widen(tmp).c_str());
    return fail(wrap(st.error(), "write tmp"));
  }
  if (!::MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(widen(tmp).c_str());
    return fail(wrap(win_error("rename " + tmp + " " + path, e), "rename"));
  }
  return {};
}

Result<mode_t> file_mode(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win_error("stat " + path, ::GetLastError()));
  return static_cast<mode_t>((attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
}

Status check_dir_writable(const std::string& dir) {
  std::string probe;
  auto h = create_new(join_path(dir, ".write-probe."), probe);
  if (!h) return fail(h.error());
  h->reset();
  ::DeleteFileW(widen(probe).c_str());
  return {};
}

bool file_exists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int open_append_fd(const std::string& path, mode_t, std::optional<unsigned>) {
  return ::_wopen(widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

Status remove_file(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return fail(win_error("remove " + path, e));
  }
  return {};
}

Status rename_file(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(win_error("rename " + from + " " + to, ::GetLastError()));
  return {};
}

std::string find_in_path(const std::string& name) {
  if (name.empty()) return {};
  auto usable = [](const std::string& p) {
    DWORD a = ::GetFileAttributesW(widen(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
  };
  // As CreateProcess and cmd.exe: a name without an extension is tried with each of PATHEXT.
  std::vector<std::string> names{name};
  if (name.find('.', name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\")) ==
      std::string::npos) {
    const char* exts = std::getenv("PATHEXT");
    std::string_view list = exts != nullptr ? exts : ".COM;.EXE;.BAT;.CMD";
    names.clear();
    for (;;) {
      size_t semi = list.find(';');
      if (!list.substr(0, semi).empty()) names.push_back(name + std::string(list.substr(0, semi)));
      if (semi == std::string_view::npos) break;
      list.remove_prefix(semi + 1);
    }
  }
  auto first_usable = [&](const std::string& dir) -> std::string {
    for (const auto& n : names) {
      std::string c = dir.empty() ? n : join_path(dir, n);
      if (usable(c)) return c;
    }
    return {};
  };
  if (name.find_first_of("/\\") != std::string::npos) return first_usable("");
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  for (;;) {
    size_t semi = dirs.find(';');
    std::string dir(dirs.substr(0, semi));
    if (!dir.empty()) {
      if (auto c = first_usable(dir); !c.empty()) return c;
    }
    if (semi == std::string_view::npos) return {};
    dirs.remove_prefix(semi + 1);
  }
}

std::string executable_path() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return win32::narrow(buf);
}

std::string dir_name(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return ".";
  if (pos == 0) return path.substr(0, 1);
  if (pos == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\"
  return path.substr(0, pos);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (is_sep(dir.back())) return dir + name;
  return dir + "\\" + name;
}

}  // namespace tlx::core

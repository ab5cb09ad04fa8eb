// The Windows side of browsing and the self-test: drive roots, drive-letter paths.
#include <windows.h>

#include <filesystem>
#include <vector>
#include <random>

#include "core/windows/win32.h"
#include "modules/backup/backup.h"
#include "modules/backup/restore.h"

namespace tlx::modules::backup {

namespace fs = std::filesystem;

std::vector<FsEntry> listWindowsDrives() {
  // An empty card reader or a floppy drive must not raise a "no disk" box on a service desktop.
  DWORD old = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old);
  std::vector<FsEntry> out;
  DWORD present = ::GetLogicalDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if ((present & (1u << (letter - 'A'))) == 0) continue;
    std::string root = std::string(1, letter) + ":\\";
    if (::GetFileAttributesW(core::win32::widen(root).c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    out.push_back({std::string(1, letter) + ":", root, true, 0, false});
  }
  ::SetThreadErrorMode(old, nullptr);
  return out;
}

namespace {

// \\server\share\a\b: the share is the top; ".." never climbs above it.
std::string unc_parent(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur == "..") {
      if (parts.size() > 2) parts.pop_back();
    } else if (!cur.empty() && cur != ".") {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : path.substr(2)) {
    if (c == '\\' || c == '/') flush();
    else cur += c;
  }
  flush();
  if (parts.size() <= 2) return "";
  std::string out = "\\\\";
  for (size_t i = 0; i + 1 < parts.size(); ++i) out += (i == 0 ? "" : "\\") + parts[i];
  return out;
}

}  // namespace

std::string computeParent(const std::string& path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() > 2 && sep(path[0]) && sep(path[1])) return unc_parent(path);
  fs::path p = u8path(path).lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  // "C:\" and "C:" have none.
  if (p.relative_path().empty()) return "";
  fs::path parent = p.parent_path();
  std::string out = u8text(parent);
  if (out.size() == 2 && out[1] == ':') out += '\\';
  return out;
}

core::Result<std::string> makePrivateTempDir(const std::string& base, const std::string& prefix) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 100; ++i) {
    std::string name = prefix + "-";
    for (int k = 0; k < 6; ++k) name += kChars[gen() % (sizeof kChars - 1)];
    std::string path = u8text(u8path(base) / u8path(name));
    auto st = createPrivateFolder(path);
    if (st) return path;
    if (!core::is(st.error(), core::ErrorKind::already_exists)) return core::fail(st.error());
  }
  return core::fail("create " + base + "\\" + prefix + "-*: no unused name");
}

std::string restoredPath(const std::string& target, const std::string& original) {
  std::string rest = original;
  for (char& c : rest)
    if (c == '/') c = '\\';
  if (rest.size() >= 2 && rest[1] == ':') rest = std::string(1, rest[0]) + rest.substr(2);
  while (rest.starts_with('\\')) rest.erase(0, 1);
  std::string t = target;
  if (!t.ends_with('\\') && !t.ends_with('/')) t += '\\';
  return t + rest;
}

std::string snapshotPath(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && p[1] == ':') p = "/" + std::string(1, p[0]) + p.substr(2);
  return p;
}

}  // namespace tlx::modules::backup

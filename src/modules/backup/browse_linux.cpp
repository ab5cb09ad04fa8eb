// The Linux side of browsing and the self-test: mount points as the drives, POSIX paths.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "core/file.h"
#include "core/strings.h"
#include "modules/backup/backup.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;

// File systems that hold user data; the rest of a mounts table is the kernel's and the
// container engines' business.
const std::set<std::string, std::less<>> kDataFileSystems{
    "ext2", "ext3", "ext4", "xfs", "btrfs", "zfs", "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "f2fs", "jfs",
    "reiserfs", "nfs", "nfs4", "cifs", "smb3", "virtiofs", "9p", "fuse.sshfs", "hfsplus", "apfs", "ufs"};
const char* const kSkippedPrefixes[] = {"/proc", "/sys", "/dev", "/run", "/var/lib/docker", "/var/lib/containers",
                                        "/snap"};

// /proc/mounts writes space, tab, newline and backslash as \ooo.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        if (s[i + k] < '0' || s[i + k] > '7') ok = false;
        else v = v * 8 + (s[i + k] - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool under(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

}  // namespace

core::Result<std::string> makePrivateTempDir(const std::string& base, const std::string& prefix) {
  std::string tmpl = core::join_path(base, prefix + "-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return core::fail(core::errno_error("mkdtemp " + tmpl, errno));
  return tmpl;
}

std::string restoredPath(const std::string& target, const std::string& original) { return target + original; }

std::string snapshotPath(const std::string& path) { return path; }

std::vector<FsEntry> listMountPoints(std::string_view mounts) {
  std::set<std::string> points;
  for (const auto& line : core::split(mounts, "\n")) {
    std::vector<std::string> f;
    for (const auto& w : core::split(line, " "))
      if (!w.empty()) f.push_back(w);
    if (f.size() < 3 || !kDataFileSystems.contains(f[2])) continue;
    std::string point = unescape_mount(f[1]);
    if (point.empty() || point.front() != '/') continue;
    if (std::any_of(std::begin(kSkippedPrefixes), std::end(kSkippedPrefixes),
                    [&](const char* p) { return under(point, p); }))
      continue;
    std::error_code ec;
    if (!fs::is_directory(point, ec)) continue;  // a bind-mounted file
    points.insert(point);
  }
  std::vector<FsEntry> out;
  for (const auto& p : points) out.push_back({p, p, true, 0, false});
  return out;
}

std::string computeParent(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/" || s.empty()) return "";
  std::string parent = fs::path(s).parent_path().string();
  return parent.empty() ? "" : parent;
}

}  // namespace tlx::modules::backup

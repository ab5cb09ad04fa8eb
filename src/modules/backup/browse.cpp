// The self-test of the module's own repository and the folder browser of the platform.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/file.h"
#include "core/quote.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "modules/backup/backup.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kHostOS = "windows";
#else
constexpr const char* kHostOS = "linux";
#endif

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

// A private folder in the temporary directory: a fixed name there could be planted by any user.
core::Result<std::string> make_temp_dir(const std::string& base, const std::string& prefix) {
  std::string tmpl = core::join_path(base, prefix + "-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return core::fail(core::errno_error("mkdtemp " + tmpl, errno));
  return tmpl;
}

}  // namespace

void to_json(core::ojson& j, const FsEntry& e) {
  j = core::ojson::object();
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["isDir"] = e.IsDir;
  if (e.Size != 0) j["size"] = e.Size;
  if (e.Hidden) j["hidden"] = true;
}

void to_json(core::ojson& j, const FsBrowseResult& r) {
  j = core::ojson::object();
  j["path"] = r.Path;
  j["parent"] = r.Parent;
  j["entries"] = core::ojson::array();
  for (const auto& e : r.Entries) j["entries"].push_back(core::ojson(e));
  j["os"] = r.OS;
}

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

core::Result<std::vector<FsEntry>> readDirSafe(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return core::fail(core::wrap(core::errno_error(folder, ec.value()), "cannot open"));
  std::vector<FsEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    FsEntry e;
    e.Name = it->path().filename().string();
    e.Path = it->path().string();
    auto st = it->symlink_status(ec);
    if (ec) break;
    e.IsDir = fs::is_directory(st);
    e.Hidden = e.Name.starts_with('.');
    if (!e.IsDir) {
      struct stat s {};
      if (::lstat(e.Path.c_str(), &s) != 0) {
        ec = std::error_code(errno, std::generic_category());
        break;
      }
      e.Size = static_cast<int64_t>(s.st_size);
    }
    out.push_back(std::move(e));
  }
  if (ec) return core::fail(core::wrap(core::errno_error(folder, ec.value()), "cannot read dir"));
  std::sort(out.begin(), out.end(), [](const FsEntry& a, const FsEntry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return core::to_lower(a.Name) < core::to_lower(b.Name);
  });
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

core::Result<FsBrowseResult> BackupModule::fsBrowse(const std::string& path) {
  FsBrowseResult r;
  r.OS = kHostOS;
  if (path.empty()) {
    auto mounts = core::read_file(o_.mounts_file);
    if (mounts) r.Entries = listMountPoints(*mounts);
    return r;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return core::fail(core::wrap(core::errno_error(path, ec.value()), "invalid path"));
  std::string a = abs.lexically_normal().string();
  if (a.size() > 1 && a.back() == '/') a.pop_back();
  struct stat st {};
  if (::stat(a.c_str(), &st) != 0) return core::fail(core::wrap(core::errno_error("stat " + a, errno), "cannot access path"));
  if (!S_ISDIR(st.st_mode)) return core::fail("not a directory: " + a);
  auto entries = readDirSafe(a);
  if (!entries) return core::fail(entries.error());
  r.Path = a;
  r.Parent = computeParent(a);
  r.Entries = std::move(*entries);
  return r;
}

core::Result<core::ojson> BackupModule::selfTest(const core::Context& ctx) {
  core::ojson report;
  report["started"] = core::rfc3339_nano_local(o_.clock->now());
  auto c = config();
  std::string binary = c.ResticBinary.empty() ? kDefaultResticBinary : c.ResticBinary;
  if (core::find_in_path(binary).empty())
    return core::fail("restic not found: " + core::quote(binary) + " is neither a file nor in PATH");
  report["resticFound"] = true;
  auto fail_step = [&](const char* key, const std::string& text) {
    report[key] = "FAIL: " + text;
    report["passed"] = false;
    return report;
  };
  if (auto chk = checkRepo(ctx); !chk) return fail_step("repoCheck", chk.error().text());
  report["repoCheck"] = "OK";

  auto dir = make_temp_dir(tempDir(), "telvarinox-backup-test");
  if (!dir) return core::fail(core::wrap(dir.error(), "create test file"));
  std::string restore_dir;
  struct Cleanup {
    std::vector<std::string*> dirs;
    ~Cleanup() {
      std::error_code ec;
      for (auto* d : dirs)
        if (!d->empty()) fs::remove_all(*d, ec);
    }
  } cleanup{{&*dir, &restore_dir}};

  std::string file = core::join_path(*dir, "test.txt");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.clock->now().time_since_epoch()).count();
  std::string content = "telvarinox-backup-test-" + std::to_string(ns);
  if (auto st = core::write_file(file, content, 0644); !st) return core::fail(core::wrap(st.error(), "create test file"));
  report["testFileCreated"] = true;

  auto b = runResticStreaming(resticCmd(ctx, {"backup", "--", *dir}), 0);
  if (!b.status) return fail_step("backupTest", b.output);
  report["backupTest"] = "OK";

  auto rd = make_temp_dir(tempDir(), "telvarinox-restore-test");
  if (!rd) return fail_step("restoreTest", rd.error().text());
  restore_dir = *rd;
  auto r = runResticStreaming(resticCmd(ctx, {"restore", "latest", "--target", restore_dir, "--include", *dir}), 0);
  if (!r.status) return fail_step("restoreTest", r.output);
  // restic recreates the absolute path of the test folder below the restore folder.
  auto restored = core::read_file(restore_dir + file);
  if (!restored) return fail_step("restoreTest", "restored file not found: " + restored.error().text());
  if (*restored != content) return fail_step("restoreTest", "content mismatch");
  report["restoreTest"] = "OK \xE2\x80\x94 content verified";
  report["passed"] = true;
  report["completed"] = core::rfc3339_nano_local(o_.clock->now());
  logger::info("backup: self-test passed");
  return report;
}

}  // namespace tlx::modules::backup

// The self-test of the module's own repository and the folder browser of the platform.
#include <algorithm>
#include <filesystem>

#include "core/file.h"
#include "core/quote.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "modules/backup/backup.h"
#include "modules/backup/restore.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kHostOS = "windows";
#else
constexpr const char* kHostOS = "linux";
#endif

core::Error fs_error(const std::string& what, const std::error_code& ec) {
#ifdef _WIN32
  return core::Error(what + ": " + ec.message());
#else
  return core::errno_error(what, ec.value());
#endif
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

core::Result<std::vector<FsEntry>> readDirSafe(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(u8path(folder), ec);
  if (ec) return core::fail(core::wrap(fs_error(folder, ec), "cannot open"));
  std::vector<FsEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    FsEntry e;
    e.Name = u8text(it->path().filename());
    e.Path = u8text(it->path());
    auto st = it->symlink_status(ec);
    if (ec) break;
    e.IsDir = fs::is_directory(st);
    e.Hidden = e.Name.starts_with('.');
    if (!e.IsDir && fs::is_regular_file(st)) {
      auto size = fs::file_size(it->path(), ec);
      if (ec) break;
      e.Size = static_cast<int64_t>(size);
    }
    out.push_back(std::move(e));
  }
  if (ec) return core::fail(core::wrap(fs_error(folder, ec), "cannot read dir"));
  std::sort(out.begin(), out.end(), [](const FsEntry& a, const FsEntry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return core::to_lower(a.Name) < core::to_lower(b.Name);
  });
  return out;
}

core::Result<FsBrowseResult> BackupModule::fsBrowse(const std::string& path) {
  FsBrowseResult r;
  r.OS = kHostOS;
  if (path.empty()) {
#ifdef _WIN32
    r.Entries = listWindowsDrives();
#else
    auto mounts = core::read_file(o_.mounts_file);
    if (mounts) r.Entries = listMountPoints(*mounts);
#endif
    return r;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(u8path(path), ec);
  if (ec) return core::fail(core::wrap(fs_error(path, ec), "invalid path"));
  abs = abs.lexically_normal();
  // A trailing separator, but not the root's.
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  std::string a = u8text(abs);
  auto st = fs::status(abs, ec);
  if (ec) return core::fail(core::wrap(fs_error("stat " + a, ec), "cannot access path"));
  if (!fs::is_directory(st)) return core::fail("not a directory: " + a);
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

  auto dir = makePrivateTempDir(tempDir(), "telvarinox-backup-test");
  if (!dir) return core::fail(core::wrap(dir.error(), "create test file"));
  std::string restore_dir;
  struct Cleanup {
    std::vector<std::string*> dirs;
    ~Cleanup() {
      std::error_code ec;
      for (auto* d : dirs)
        if (!d->empty()) fs::remove_all(u8path(*d), ec);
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

  auto rd = makePrivateTempDir(tempDir(), "telvarinox-restore-test");
  if (!rd) return fail_step("restoreTest", rd.error().text());
  restore_dir = *rd;
  auto r = runResticStreaming(resticCmd(ctx, {"restore", "latest", "--target", restore_dir, "--include", snapshotPath(*dir)}), 0);
  if (!r.status) return fail_step("restoreTest", r.output);
  auto restored = core::read_file(restoredPath(restore_dir, file));
  if (!restored) return fail_step("restoreTest", "restored file not found: " + restored.error().text());
  if (*restored != content) return fail_step("restoreTest", "content mismatch");
  report["restoreTest"] = "OK \xE2\x80\x94 content verified";
  report["passed"] = true;
  report["completed"] = core::rfc3339_nano_local(o_.clock->now());
  logger::info("backup: self-test passed");
  return report;
}

}  // namespace tlx::modules::backup

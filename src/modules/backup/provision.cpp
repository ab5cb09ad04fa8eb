#include "modules/backup/provision.h"

#include <filesystem>
#include <mutex>

#include "core/digest.h"
#include "core/file.h"
#include "core/http.h"
#include "core/strings.h"
#include "logger/logger.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kHostOS = "windows";
constexpr const char* kExeName = "restic.exe";
#else
constexpr const char* kHostOS = "linux";
constexpr const char* kExeName = "restic";
#endif

std::mutex ensure_mu;

}  // namespace

core::Result<ResticArchive> resticArchive(std::string_view os, std::string_view arch) {
  std::string base = std::string("restic_") + kResticVersion + "_" + std::string(os) + "_" + std::string(arch);
  // Digests as published with the release (SHA256SUMS), confirmed from independent sources.
  if (os == "linux" && arch == "amd64")
    return ResticArchive{"linux", "amd64", base + ".bz2",
                         "680838f19d67151adba227e1570cdd8af12c19cf1735783ed1ba928bc41f363d", false};
  if (os == "windows" && arch == "amd64")
    return ResticArchive{"windows", "amd64", base + ".zip",
                         "0c1a713440578cb400d2e76208feb24f1b339426b075a21f73b6b2132692515d", true};
  return core::fail("restic " + std::string(kResticVersion) + ": kein gepruefter Download fuer " + std::string(os) +
                    "/" + std::string(arch));
}

std::string resticArchiveURL(const std::string& base_url, const ResticArchive& a) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/restic/restic/releases/download/v" + kResticVersion + "/" + a.name;
}

core::Status downloadRestic(const core::Context& ctx, const std::string& dest, const ProvisionOptions& o) {
  auto release = resticArchive(o.os.empty() ? kHostOS : o.os, o.arch.empty() ? hostArch() : o.arch);
  if (!release) return core::fail(release.error());
  std::string want = o.sha256_override.empty() ? release->sha256 : o.sha256_override;
  std::string url = resticArchiveURL(o.base_url, *release);

  // Only http(s): a mirror setting must not turn into file:// or another scheme curl knows.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return core::fail("download: unsupported URL scheme in " + url);
  core::HttpClient client({.timeout = o.timeout, .max_body = 256 << 20});
  auto resp = client.request(ctx, {.method = "GET", .url = url, .headers = {}, .body = {}});
  if (!resp) return core::fail(core::wrap(resp.error(), "download"));
  if (resp->status != 200) return core::fail("download: HTTP " + std::to_string(resp->status) + " von " + url);

  std::string got = core::sha256_hex(resp->body);
  if (got != want) {
    return core::fail("download: SHA-256 " + got + " von " + url + " stimmt nicht mit dem erwarteten " + want +
                      " ueberein");
  }
  auto exe = release->zip ? extractResticFromZip(resp->body) : extractResticFromBz2(resp->body);
  if (!exe) return core::fail(exe.error());
  // write_file_atomic renames only a complete file.
  if (auto st = core::write_file_atomic(dest, *exe, 0755); !st) return core::fail(st.error());
  return {};
}

core::Result<std::string> ensureRestic(const core::Context& ctx, const std::string& configured,
                                       const ProvisionOptions& o) {
  std::lock_guard lk(ensure_mu);
  std::error_code ec;
  if (!configured.empty() && configured != "restic" && configured != "restic.exe" &&
      fs::is_regular_file(configured, ec))
    return configured;
  if (auto p = core::find_in_path(kExeName); !p.empty()) return p;
  std::string dir = o.cache_dir;
  if (dir.empty()) {
    auto d = resticCacheDir();
    if (!d) return core::fail(d.error());
    dir = *d;
  }
  std::string path = core::join_path(dir, kExeName);
  if (fs::is_regular_file(path, ec)) return path;
  logger::info("backup: restic nicht gefunden \xE2\x80\x94 lade automatisch herunter",
               {{"version", kResticVersion}, {"target", path}});
  if (auto st = downloadRestic(ctx, path, o); !st) return core::fail(core::wrap(st.error(), "restic auto-install fehlgeschlagen"));
  logger::info("backup: restic erfolgreich installiert", {{"path", path}});
  return path;
}

}  // namespace tlx::modules::backup

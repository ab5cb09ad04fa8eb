// The Linux half of provisioning: libarchive for both archive kinds, the data folder.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/shared_library.h"
#include "modules/backup/provision.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;

// libarchive is opened on the first download, not at start: it pulls in libxml2 and ICU,
// which an idle agent would otherwise carry (about 0.6 MiB).
struct LibArchive {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_format_zip) support_format_zip = nullptr;
  decltype(&::archive_read_support_format_raw) support_format_raw = nullptr;
  decltype(&::archive_read_support_filter_bzip2) support_filter_bzip2 = nullptr;
  decltype(&::archive_read_open_memory) open_memory = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_filter_code) filter_code = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
};

core::Result<const LibArchive*> libarchive() {
  static const core::Result<LibArchive> la = []() -> core::Result<LibArchive> {
    LibArchive r;
    auto st = core::open_library("libarchive.so.13", {core::symbol(r.read_new, "archive_read_new"),
                                                       core::symbol(r.read_free, "archive_read_free"),
                                                       core::symbol(r.support_format_zip, "archive_read_support_format_zip"),
                                                       core::symbol(r.support_format_raw, "archive_read_support_format_raw"),
                                                       core::symbol(r.support_filter_bzip2, "archive_read_support_filter_bzip2"),
                                                       core::symbol(r.open_memory, "archive_read_open_memory"),
                                                       core::symbol(r.next_header, "archive_read_next_header"),
                                                       core::symbol(r.read_data, "archive_read_data"),
                                                       core::symbol(r.filter_code, "archive_filter_code"),
                                                       core::symbol(r.entry_pathname, "archive_entry_pathname"),
                                                       core::symbol(r.error_string, "archive_error_string")});
    if (!st) return core::fail(st.error());
    return r;
  }();
  if (!la) return core::fail(la.error());
  return &*la;
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

core::Error archive_error(const LibArchive& la, archive* a, const std::string& what) {
  const char* msg = la.error_string(a);
  return core::Error(what + ": " + (msg != nullptr ? msg : "unreadable archive"));
}

core::Result<std::string> read_entry(const LibArchive& la, archive* a, const char* what) {
  std::string out;
  char buf[65536];
  for (;;) {
    la_ssize_t n = la.read_data(a, buf, sizeof buf);
    if (n < 0) return core::fail(archive_error(la, a, what));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string hostArch() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "aarch64" || m == "arm64") return "arm64";
  return "amd64";
}

std::string agentDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path dir = xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : fs::path("/var/lib");
  return (dir / "telvarinox-agent").string();
}

core::Result<std::string> resticCacheDir() {
  fs::path dir = fs::path(agentDataDir()) / "bin";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(core::errno_error("create " + dir.string(), ec.value()));
  ::chmod(dir.c_str(), 0755);
  return dir.string();
}

core::Result<std::string> extractResticFromZip(std::string_view data) {
  auto lib = libarchive();
  if (!lib) return core::fail(lib.error());
  const LibArchive& la = **lib;
  ArchivePtr a(la.read_new(), la.read_free);
  la.support_format_zip(a.get());
  if (la.open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return core::fail(archive_error(la, a.get(), "read zip"));
  archive_entry* e = nullptr;
  for (;;) {
    int rc = la.next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return core::fail(archive_error(la, a.get(), "read zip"));
    const char* p = la.entry_pathname(e);
    std::string name = p != nullptr ? p : "";
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.size() > 4 && name.ends_with(".exe")) return read_entry(la, a.get(), "read zip entry");
  }
  return core::fail("zip enthielt keine .exe-Datei");
}

core::Result<std::string> extractResticFromBz2(std::string_view data) {
  auto lib = libarchive();
  if (!lib) return core::fail(lib.error());
  const LibArchive& la = **lib;
  ArchivePtr a(la.read_new(), la.read_free);
  la.support_filter_bzip2(a.get());
  la.support_format_raw(a.get());
  if (la.open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return core::fail(archive_error(la, a.get(), "read bz2"));
  // Without the bzip2 filter at work, "raw" would take any bytes as the executable.
  if (la.filter_code(a.get(), 0) != ARCHIVE_FILTER_BZIP2) return core::fail("read bz2: not a bzip2 stream");
  archive_entry* e = nullptr;
  if (la.next_header(a.get(), &e) != ARCHIVE_OK) return core::fail(archive_error(la, a.get(), "read bz2"));
  auto out = read_entry(la, a.get(), "read bz2");
  if (out && out->empty()) return core::fail("read bz2: empty");
  return out;
}

}  // namespace tlx::modules::backup

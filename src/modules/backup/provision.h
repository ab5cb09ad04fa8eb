#pragma once
// Finding or installing the restic executable that platform-described repositories run with.
#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tlx::modules::backup {

inline constexpr const char* kResticVersion = "0.18.1";
inline constexpr const char* kResticDownloadBase = "https://github.com";

// One published release archive and the digest it must have.
struct ResticArchive {
  std::string os, arch;
  std::string name;    // restic_<version>_<os>_<arch>.<bz2|zip>
  std::string sha256;  // lower-case hex; built in, never taken from the download host
  bool zip = false;    // a ZIP with restic.exe; else bzip2 of the bare executable
};

struct ProvisionOptions {
  std::string base_url = kResticDownloadBase;  // a mirror for tests and air-gapped sites
  std::string cache_dir{};                     // empty: resticCacheDir()
  std::string os{}, arch{};                    // empty: this host
  std::string sha256_override{};               // tests: the digest of the archive under test
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
};

// The pinned archive for os/arch; an error for a platform without a confirmed digest.
core::Result<ResticArchive> resticArchive(std::string_view os, std::string_view arch);
std::string resticArchiveURL(const std::string& base_url, const ResticArchive& a);

// "amd64" or "arm64": the machine's, as the release archives name it.
std::string hostArch();

// Linux: $XDG_DATA_HOME/telvarinox-agent when XDG_DATA_HOME is set, else /var/lib/telvarinox-agent.
// Windows: %LOCALAPPDATA%\telvarinox-agent, in the temporary folder when LOCALAPPDATA is unset.
std::string agentDataDir();
// agentDataDir()/bin; created with its parents (mode 0755).
core::Result<std::string> resticCacheDir();

// The first entry whose name ends in ".exe" (lower case); a damaged entry is an error.
core::Result<std::string> extractResticFromZip(std::string_view archive);
// Linux only: the Windows archive is a ZIP.
core::Result<std::string> extractResticFromBz2(std::string_view archive);

// Downloads, verifies and installs the executable at dest (mode 0755, atomically): nothing is
// written unless the digest matched and the executable came out whole.
core::Status downloadRestic(const core::Context& ctx, const std::string& dest, const ProvisionOptions& o);

// The configured binary when it names an existing file, restic from PATH, the installed copy,
// or a fresh download; all callers of the process take turns.
core::Result<std::string> ensureRestic(const core::Context& ctx, const std::string& configured,
                                       const ProvisionOptions& o);

}  // namespace tlx::modules::backup

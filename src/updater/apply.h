#pragma once
// Installing a release: download next to the running executable, digest check against the
// signed manifest, probe run, rename-swap with a ".old" backup, probe of the installed file
// and rollback. The running file is never overwritten in place.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <array>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "updater/trust.h"

namespace tlx::updater {

// The operating system's verdict on an executable's publisher signature (Windows: Authenticode
// through WinVerifyTrustEx, then the signer's organisation). Linux executables carry none: there
// the signed manifest and its digest are the whole trust chain.
using SignatureCheck = std::function<core::Status(const std::string& path)>;
SignatureCheck defaultReleaseSignatureCheck();

// The "update" command's payload.
struct UpdateRequest {
  std::string Version{};
  std::string URL{};
  std::string Checksum{};
  std::string TrayURL{};
  std::string TrayChecksum{};
};
core::Result<UpdateRequest> parseUpdateRequest(std::string_view payload);

// The platform's answer to "/api/v1/agents/latest-version".
struct LatestVersionResponse {
  std::string Version{};
  std::string BuiltAt{};
  std::string Commit{};
  std::string Platform{};
  std::string URL{};
  std::string SHA256{};
  std::string TrayURL{};
  std::string TraySHA256{};
};

std::array<int64_t, 4> parseVersionLite(std::string_view text);
bool isNewer(std::string_view latest, std::string_view current);

class Updater {
 public:
  Updater(std::string server_url, std::string current_version, std::string build_date,
          std::vector<std::string> keys = releaseKeys());

  // Replace the lookup of the running executable and the probe run (tests).
  std::function<core::Result<std::string>()> exePathFn;
  std::function<core::Result<std::string>(const core::Context&, const std::string& path)> probeFn;
  SignatureCheck releaseSignatureCheck = defaultReleaseSignatureCheck();

  const Freigabequelle& quelle() const { return quelle_; }
  const std::string& currentVersion() const { return current_version_; }
  // The executable that the last successful update replaced; empty until then.
  std::string installedPath() const;

  core::Result<std::string> executablePath() const;
  // The "update" command: a result object ("applied", "rejected" or "failed") and, unless
  // applied, the error. onApplied runs once the new executable is in place (the restart).
  struct UpdateOutcome {
    core::json result;
    std::optional<core::Error> error;
  };
  std::function<void(const std::string& version)> onApplied;
  core::Result<UpdateOutcome> Update(const core::Context& ctx, std::string_view payload);
  core::Result<bool> CheckAndApply(const core::Context& ctx);
  core::Result<LatestVersionResponse> fetchLatest(const core::Context& ctx) const;
  bool shouldUpdate(const LatestVersionResponse& latest) const;

  core::Status applyUpdate(const core::Context& ctx, const std::string& version, const std::string& url,
                           const std::string& checksum);
  core::Status downloadTo(const core::Context& ctx, const std::string& url, const std::string& path) const;
  // The version that "--version" reports; empty when its answer has an unexpected form.
  core::Result<std::string> probeBinary(const core::Context& ctx, const std::string& path) const;

 private:
  std::string current_version_;
  std::string build_date_;
  Freigabequelle quelle_;
  mutable std::mutex mu_;
  std::string installed_path_;
};

// Renames target to a backup name and new_file to target; returns the backup's path.
core::Result<std::string> replaceBinary(const std::string& target, const std::string& new_file);
core::Status restoreBackup(const std::string& target, const std::string& backup);

}  // namespace tlx::updater

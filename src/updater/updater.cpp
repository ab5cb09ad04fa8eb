// The updater's parts that are the same on every system.
#include "core/file.h"
#include "platform/code_signature.h"
#include "updater/apply.h"
#include "updater/authenticode.h"
#include "updater/dateien.h"

namespace tlx::updater {

SignatureCheck defaultReleaseSignatureCheck() {
  // The system's verdict first (signed, unmodified, trusted), then who signed it.
  return [](const std::string& path) {
    return platform::PruefeReleaseSignatur(path, [](const std::string& p) { return checkSignerOrg(p); });
  };
}

Updater::Updater(std::string server_url, std::string current_version, std::string build_date,
                 std::vector<std::string> keys)
    : current_version_(std::move(current_version)),
      build_date_(build_date),
      quelle_(std::move(server_url), std::move(build_date), std::move(keys)) {
  // Where the agent was started from, taken now: once a swap has moved the running file aside,
  // the system names it by a path that no longer leads to it ("… (deleted)" on Linux).
  installiert_ = core::executable_path();
  constexpr std::string_view kGeloescht = " (deleted)";
  if (installiert_.ends_with(kGeloescht)) installiert_.resize(installiert_.size() - kGeloescht.size());
  if (std::string echt = aufgeloest(installiert_); !echt.empty()) installiert_ = echt;
}

std::string Updater::installedPath() const {
  std::lock_guard lk(mu_);
  return installed_path_;
}

core::Result<std::string> Updater::executablePath() const {
  if (exePathFn) return exePathFn();
  if (installiert_.empty()) return core::fail("Pfad des laufenden Programms nicht ermittelbar");
  return installiert_;
}

}  // namespace tlx::updater

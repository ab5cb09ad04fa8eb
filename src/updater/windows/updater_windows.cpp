// The self-updater until its Windows halves exist (MoveFileExW, the restart through sc.exe,
// takeown/icacls): "update" and "restart" are refused plainly, the running file stays untouched.
#include "core/file.h"
#include "logger/logger.h"
#include "platform/code_signature.h"
#include "updater/apply.h"

namespace tlx::updater {

namespace {
constexpr const char* kNichtVerfuegbar = "not available on this system";
}  // namespace

SignatureCheck defaultReleaseSignatureCheck() { return platform::PruefeCodeSignatur; }

Updater::Updater(std::string server_url, std::string current_version, std::string build_date,
                 std::vector<std::string> keys)
    : current_version_(std::move(current_version)),
      build_date_(build_date),
      quelle_(std::move(server_url), std::move(build_date), std::move(keys)) {}

Updater::~Updater() = default;

void Updater::SetKontext(const core::Context& ctx) {
  std::lock_guard lk(aufgaben_mu_);
  aufgaben_ctx_ = core::with_cancel(ctx);
}

std::string Updater::installedPath() const {
  std::lock_guard lk(mu_);
  return installed_path_;
}

core::Result<std::string> Updater::executablePath() const {
  if (exePathFn) return exePathFn();
  std::string path = core::executable_path();
  if (path.empty()) return core::fail("Pfad des laufenden Programms nicht ermittelbar");
  return path;
}

core::Result<Updater::UpdateOutcome> Updater::Update(const core::Context&, std::string_view) {
  return UpdateOutcome{core::json::object(), core::Error(std::string("self-update: ") + kNichtVerfuegbar)};
}

core::Result<core::json> Updater::Restart(const core::Context&) {
  return core::fail(std::string("restart: ") + kNichtVerfuegbar);
}

void Updater::StartBackgroundChecker(const core::Context&, std::chrono::steady_clock::duration) {
  logger::info(std::string("updater: automatic updates ") + kNichtVerfuegbar);
}

void Updater::StartDiskVersionWatcher(const core::Context&) {}

bool Updater::TrayNachladen(const core::Context&) { return false; }

void Updater::CleanupAlteDateien() {}

}  // namespace tlx::updater

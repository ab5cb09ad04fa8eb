// The self-updater until its Windows halves exist (MoveFileExW, the restart through sc.exe,
// takeown/icacls): "update" and "restart" are refused plainly, the running file stays untouched.
#include "logger/logger.h"
#include "updater/apply.h"

namespace tlx::updater {

namespace {
constexpr const char* kNichtVerfuegbar = "not available on this system";
}  // namespace

Updater::~Updater() = default;

void Updater::SetKontext(const core::Context& ctx) {
  std::lock_guard lk(aufgaben_mu_);
  aufgaben_ctx_ = core::with_cancel(ctx);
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

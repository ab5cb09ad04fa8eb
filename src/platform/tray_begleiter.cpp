#include "platform/tray_begleiter.h"

#include <chrono>
#include <filesystem>

#include "core/file.h"
#include "core/sync.h"
#include "logger/logger.h"

namespace tlx::platform {

namespace {
constexpr auto kSpawnerTakt = std::chrono::seconds(60);
}  // namespace

std::string TrayStarter::tray_exe() const { return core::join_path(core::dir_name(agent_exe_), DateiName()); }

bool TrayStarter::tray_datei_da() const {
  // UTF-8 on both systems: a narrow path would go through the ANSI code page on Windows.
  std::string p = tray_exe();
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(std::u8string(p.begin(), p.end())), ec);
}

std::vector<std::string> TrayStarter::TrayProgramm() const {
  if (tray_datei_da()) return {tray_exe()};
  return {agent_exe_, "--tray"};
}

void TrayStarter::EnsureAutostart(const core::Context& ctx) {
  if (!als_dienst_) {
    logger::info("tray: interaktiver Lauf -- Autostart-Eintrag wird nicht angefasst");
    return;
  }
  if (agent_exe_.empty()) {
    logger::warn("tray: eigener Pfad nicht ermittelbar, Autostart-Eintrag bleibt unveraendert",
                 {{"error", "executable path unknown"}});
    return;
  }
  if (auto st = AutostartSchreiben(ctx); !st) {
    logger::warn("tray: Autostart-Eintrag konnte nicht geschrieben werden", {{"error", st.error()}});
  }
}

void TrayStarter::Spawner(const core::Context& ctx) {
  EnsureAutostart(ctx);
  core::Ticker takt(kSpawnerTakt);
  bool erster = true;
  do {
    // Kept in place all along: a removed entry comes back within a minute.
    if (!erster && als_dienst_ && !AutostartDa()) EnsureAutostart(ctx);
    // A machine without a user says so every minute: only the first time is worth a line.
    if (auto st = StartInActiveSessions(ctx); !st && erster) {
      logger::debug("tray: initial spawn skipped", {{"reason", st.error()}});
    }
    erster = false;
  } while (takt.wait(ctx));
}

}  // namespace tlx::platform

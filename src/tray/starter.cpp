#include "tray/starter.h"

#include <filesystem>

#include "core/file.h"
#include "core/strings.h"
#include "core/sync.h"
#include "logger/logger.h"
#include "secrets/secrets.h"

namespace tlx::tray {

namespace {

bool ist_tray_aufruf(const platform::Prozess& p) {
  for (size_t i = 1; i < p.argv.size(); ++i) {
    if (p.argv[i] == "--tray" || p.argv[i] == "-tray") return true;
  }
  return false;
}

// A tray counts for a session by the session it was started in; one that shows none counts for
// every session of its user, so that no second one is started beside it.
bool gehoert_zu(const platform::Prozess& p, const platform::Sitzung& s) {
  if (auto it = p.env.find("XDG_SESSION_ID"); it != p.env.end()) return it->second == s.id;
  if (p.cgroup.find("/session-") != std::string::npos) {
    return p.cgroup.find("/session-" + s.id + ".scope") != std::string::npos;
  }
  return p.uid == s.uid;
}

}  // namespace

std::string DesktopArgument(const std::string& arg) {
  std::string q = "\"";
  for (char c : arg) {
    // Escaped for the Exec line, and that escape once more for the entry's string value.
    if (c == '\\') {
      q += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    if (c == '%') q += '%';
    q += c;
  }
  return q + "\"";
}

std::string Starter::AutostartPfad() const { return core::join_path(o_.autostart_dir, kAutostartDatei); }

bool Starter::AutostartDa() const { return core::file_exists(AutostartPfad()); }

core::Status Starter::AutostartSchreiben(const core::Context&) {
  if (o_.agent_exe.empty()) return core::fail("eigener Pfad nicht ermittelbar");
  auto prog = TrayProgramm();
  std::string exec;
  for (const auto& a : prog) {
    if (a.find_first_of("\n\r") != std::string::npos) return core::fail("pfad mit Zeilenumbruch: " + a);
    exec += (exec.empty() ? "" : " ") + (a == "--tray" ? a : DesktopArgument(a));
  }
  if (prog.size() == 1) {
    logger::info("tray: Autostart-Eintrag zeigt auf die fensterlose Tray-Datei", {{"eintrag", exec}});
  } else {
    logger::warn(
        "tray: telvarinox-agent-tray fehlt neben dem Dienst-Programm -- Autostart faellt auf das Konsolenprogramm "
        "zurueck",
        {{"eintrag", exec}});
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=telvarinox Agent\n"
      "Comment=Status und Beenden-Schutz des telvarinox Agent\n"
      "Exec=" + exec + "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::error_code ec;
  std::filesystem::create_directories(o_.autostart_dir, ec);
  return core::write_file_atomic(AutostartPfad(), text, 0644);
}

core::Status Starter::TrayGruppeAnlegen(const core::Context& ctx) {
  core::ProcessSpec p;
  p.argv = {"groupadd", "--system", secrets::kTrayGruppe};
  p.timeout = std::chrono::seconds(30);
  auto r = o_.system.ausfuehren(ctx, p);
  if (!r) return core::fail(core::wrap(r.error(), "groupadd"));
  constexpr int kGibtEsSchon = 9;
  if (r->exit_code != 0 && r->exit_code != kGibtEsSchon) {
    return core::fail("groupadd: exit " + std::to_string(r->exit_code) + " (" + std::string(core::trim(r->err)) + ")");
  }
  return {};
}

void Starter::CleanupAutostart(const core::Context&) {
  std::error_code ec;
  if (!std::filesystem::remove(AutostartPfad(), ec)) {
    logger::debug("tray: Autostart-Eintrag nicht entfernt (fehlte vermutlich)",
                  {{"error", ec ? ec.message() : "no such file"}});
  }
  if (auto st = TraysBeenden(); !st) {
    logger::warn("tray: laufende Symbol-Prozesse konnten nicht beendet werden", {{"error", st.error()}});
  }
}

std::vector<platform::Prozess> Starter::trays() const {
  auto out = sitzungen_.ProzesseVon(tray_exe());
  if (!o_.agent_exe.empty()) {
    for (auto& p : sitzungen_.ProzesseVon(o_.agent_exe)) {
      if (ist_tray_aufruf(p)) out.push_back(std::move(p));
    }
  }
  return out;
}

core::Status Starter::TraysBeenden() {
  core::Status erg;
  for (const auto& p : trays()) {
    if (auto st = sitzungen_.Beenden(p.pid); !st) erg = st;
  }
  return erg;
}

std::vector<std::string> Starter::scope_praefix(const platform::Sitzung& s) const {
  // A child of the service would sit in the service's cgroup, count against it and die with it:
  // the user's manager takes the tray into a scope of its own. systemd-run runs as the user
  // (started by Starten), so the scope is the user's, not root's.
  if (!core::file_exists(o_.systemd_laufzeit) || !core::file_exists(o_.systemd_run) ||
      !core::file_exists(core::join_path(s.laufzeit_dir, "systemd/private"))) {
    return {};
  }
  return {o_.systemd_run, "--user", "--scope", "--quiet", "--collect", "--"};
}

core::Status Starter::StartInActiveSessions(const core::Context& ctx) {
  if (o_.agent_exe.empty()) return core::fail("os.Executable: executable path unknown");
  auto prog = TrayProgramm();
  auto liste = sitzungen_.Auflisten(ctx);
  if (!liste) return core::fail(liste.error());
  auto laufend = trays();
  bool eine = false;
  core::Status erg;
  for (const auto& s : *liste) {
    if (!platform::IstGrafischLokal(s)) continue;
    // A tray of root would run a desktop program as root in that session: never.
    if (s.uid == 0) continue;
    eine = true;
    bool hat = false;
    for (const auto& p : laufend) hat = hat || gehoert_zu(p, s);
    if (hat) {
      logger::debug("tray: bereits in active session aktiv", {{"sessionId", s.id}});
      continue;
    }
    auto argv = scope_praefix(s);
    argv.insert(argv.end(), prog.begin(), prog.end());
    if (auto st = sitzungen_.Starten({argv, s.uid, sitzungen_.Umgebung(s)}); !st) {
      erg = core::fail(core::wrap(st.error(), "session " + s.id));
      continue;
    }
    logger::info("tray: started in active session", {{"sessionId", s.id}, {"user", s.benutzer}});
  }
  if (!eine) return core::fail("keine aktive Benutzer-Session gefunden");
  return erg;
}

core::Status Starter::NeuStarten(const core::Context& ctx) {
  if (auto st = TraysBeenden(); !st) return core::fail(core::wrap(st.error(), "Symbol-Prozesse beenden"));
  return StartInActiveSessions(ctx);
}

}  // namespace tlx::tray

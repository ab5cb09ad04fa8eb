#include "agent/freigabe.h"

#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>

#include "agent/konsole.h"
#include "beendeschutz/dienst.h"
#include "beendeschutz/schutz.h"
#include "core/file.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "secrets/secrets.h"

namespace tlx::agent {

namespace {

int port_aus_tray_info(const std::string& agent_dir, core::Result<secrets::TrayInfo>& info) {
  info = secrets::LoadTrayInfo(core::join_path(agent_dir, "tray-info.json"));
  return info ? info->FreigabePort : 0;
}

}  // namespace

core::Result<std::string> PasswortErmitteln(const std::string& flag, Konsole& k) {
  if (!flag.empty()) return flag;
  // For scripts (the package's removal): an environment only root can read, unlike a command line.
  if (const char* env = std::getenv("TLX_EXIT_PASSWORD"); env != nullptr && *env != '\0') return std::string(env);
  if (!k.interaktiv) return core::fail("kein Passwort angegeben (--password) und keine Konsole");
  k.out << "Agent-Passwort (Tresor der Plattform, Ordner 'Agenten'): " << std::flush;
  std::string line;
  {
    OhneEcho guard;
    std::getline(k.in, line);
    if (guard.active()) k.out << "\n";
  }
  std::istringstream words(line);
  std::string pw;
  words >> pw;
  core::wipe(line);
  pw = std::string(core::trim(pw));
  if (pw.empty()) return core::fail("kein Passwort eingegeben");
  return pw;
}

core::Status FreigabeAnfordern(const core::Context& ctx, const std::string& agent_dir, const std::string& zweck,
                               const std::string& password_flag, Konsole& k) {
  core::Result<secrets::TrayInfo> info = core::fail("");
  int port = port_aus_tray_info(agent_dir, info);
  if (!info) return core::fail("tray-info.json nicht lesbar -- laeuft der Dienst? (" + info.error().text() + ")");
  auto pw = PasswortErmitteln(password_flag, k);
  if (!pw) return core::fail(pw.error());
  auto [antwort, st] = beendeschutz::DienstAnfragen(ctx, core::join_path(agent_dir, "tray-info.json"), port,
                                                    info->FreigabeToken, *pw, zweck);
  core::wipe(*pw);
  if (!st) return st;
  std::string bis = antwort.FreigabeBis ? core::hh_mm_ss_local(*antwort.FreigabeBis) : "00:00:00";
  if (zweck == "beenden") {
    k.out << "Dienst wird beendet (bleibt bis zum naechsten Start unten).";
    k.out << "\n";
  } else {
    k.out << "Stopp freigegeben bis " << bis << " -- jetzt Stop-Service / systemctl stop moeglich.\n";
  }
  return {};
}

core::Status UninstallFreigeben(const core::Context& ctx, const config::Config& cfg, const std::string& agent_dir,
                                const std::string& password_flag, Konsole& k,
                                const std::function<core::Status()>& reset_rights) {
  if (cfg.Server.ExitPasswordHash.empty()) {
    k.out << "Hinweis: dieser Agent hat noch kein Beenden-Passwort (Bestandsagent) -- Deinstallation ohne Passwort.\n";
  } else {
    auto pw = PasswortErmitteln(password_flag, k);
    if (!pw) return core::fail(pw.error());
    beendeschutz::Schutz lokal(cfg.Server.ExitPasswordHash);
    if (auto st = lokal.Pruefen(*pw); !st) {
      core::wipe(*pw);
      return st;
    }
    core::Result<secrets::TrayInfo> info = core::fail("");
    if (int port = port_aus_tray_info(agent_dir, info); port > 0) {
      auto [antwort, st] = beendeschutz::DienstAnfragen(ctx, core::join_path(agent_dir, "tray-info.json"), port,
                                                        info->FreigabeToken, *pw, "beenden");
      if (!st) {
        k.err << "Hinweis: laufender Dienst nicht beendet (" << st.error().text()
              << ") -- Deinstallation wird trotzdem versucht.\n";
      } else {
        ctx.wait_for(std::chrono::seconds(2));  // let the service go down before its unit goes
      }
    }
    core::wipe(*pw);
  }
  if (reset_rights) {
    if (auto st = reset_rights(); !st) k.err << "Warnung: Dienst-DACL nicht zurueckgesetzt: " << st.error().text() << "\n";
  }
  return {};
}

}  // namespace tlx::agent

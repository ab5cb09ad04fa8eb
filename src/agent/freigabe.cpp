#include "agent/freigabe.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <istream>
#include <ostream>
#include <sstream>
#include <thread>
#include <tuple>

#include "beendeschutz/loopback.h"
#include "beendeschutz/schutz.h"
#include "core/file.h"
#include "core/strings.h"
#include "secrets/secrets.h"

namespace tlx::agent {

namespace {

// Turns terminal echo off for its lifetime: a typed password must not show on screen.
class OhneEcho {
 public:
  OhneEcho() {
    if (::tcgetattr(STDIN_FILENO, &old_) == 0) {
      termios t = old_;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
    }
  }
  ~OhneEcho() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_);
  }
  bool active() const { return active_; }

 private:
  termios old_{};
  bool active_ = false;
};

std::string hh_mm_ss(core::SysTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// The owner of the socket that listens on 127.0.0.1:port, from /proc/net/tcp; nullopt when none
// is found or the table cannot be read.
std::optional<uid_t> lauscher_uid(int port) {
  auto text = core::read_file("/proc/net/tcp");
  if (!text) return std::nullopt;
  char lokal[32];
  std::snprintf(lokal, sizeof lokal, "0100007F:%04X", static_cast<unsigned>(port));
  for (const auto& zeile : core::split(*text, "\n")) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream in(zeile);
    std::string sl, local, remote, st, queues, timer, retr, uid;
    if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
    if (local != lokal || st != "0A") continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

int port_aus_tray_info(const std::string& agent_dir, core::Result<secrets::TrayInfo>& info) {
  info = secrets::LoadTrayInfo(core::join_path(agent_dir, "tray-info.json"));
  return info ? info->FreigabePort : 0;
}

// A port left by a crashed run may meanwhile belong to someone else: the password goes only to a
// listener of the account that wrote tray-info.json (the service's).
core::Status port_gehoert_dem_dienst(const std::string& agent_dir, int port) {
  struct stat st {};
  auto uid = lauscher_uid(port);
  if (uid && ::stat(core::join_path(agent_dir, "tray-info.json").c_str(), &st) == 0 && *uid != st.st_uid) {
    return core::fail("Dienst nicht erreichbar (Freigabe-Port " + std::to_string(port) + " gehoert nicht dem Dienst)");
  }
  return {};
}

}  // namespace

core::Result<std::string> PasswortErmitteln(const std::string& flag, Konsole& k) {
  if (!flag.empty()) return flag;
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
  if (auto eigen = port_gehoert_dem_dienst(agent_dir, port); port > 0 && !eigen) {
    core::wipe(*pw);
    return eigen;
  }
  auto [antwort, st] = beendeschutz::Anfragen(ctx, port, info->FreigabeToken, *pw, zweck);
  // The service waits a while for systemd to lift the stop refusal; if that was not enough, ask
  // again (the window is only set anew) rather than promise a stop that systemd would refuse.
  for (int noch = 2; st && zweck != "beenden" && !antwort.StoppBereit && noch > 0 && !ctx.done(); --noch) {
    std::tie(antwort, st) = beendeschutz::Anfragen(ctx, port, info->FreigabeToken, *pw, zweck);
  }
  core::wipe(*pw);
  if (!st) return st;
  std::string bis = antwort.FreigabeBis ? hh_mm_ss(*antwort.FreigabeBis) : "00:00:00";
  if (zweck == "beenden") {
    k.out << "Dienst wird beendet (bleibt bis zum naechsten Start unten).";
    k.out << "\n";
  } else if (!antwort.StoppBereit) {
    return core::fail("Freigabe bis " + bis +
                      " erteilt, aber systemd hat sie noch nicht uebernommen -- systemctl stop wird noch abgewiesen");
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
      auto [antwort, st] = [&]() -> std::pair<beendeschutz::Antwort, core::Status> {
        if (auto eigen = port_gehoert_dem_dienst(agent_dir, port); !eigen) return {{}, eigen};
        return beendeschutz::Anfragen(ctx, port, info->FreigabeToken, *pw, "beenden");
      }();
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

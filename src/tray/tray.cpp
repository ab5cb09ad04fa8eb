#include "tray/tray.h"

#include "beendeschutz/dienst.h"
#include "config/dotenv.h"
#include "core/file.h"
#include "core/strings.h"
#include "core/task.h"
#include "core/timefmt.h"
#include "version/version.h"

namespace tlx::tray {

namespace {

constexpr const char* kAuslassung = "\xE2\x80\xA6";  // …

std::string tray_info_pfad(const std::string& dir) { return core::join_path(dir, "tray-info.json"); }

// The port as the endpoint can be reached on it; tray-info.json is outside input to the tray.
core::Result<int> port_aus(const Stand& s) {
  if (!s.info) return core::fail(kNichtLesbar);
  int port = s.info->FreigabePort;
  if (port <= 0) return core::fail(kKeinPort);
  if (port > 65535) return core::fail("ungueltiger Freigabe-Port " + std::to_string(port) + " in tray-info.json");
  return port;
}

}  // namespace

std::vector<Eintrag> MenuEintraege() {
  return {
      {Aktion::keine, std::string("telvarinox Agent  v") + version::Version, "", false},
      {},
      {Aktion::info, "Info\xE2\x80\xA6", "Agent-Status anzeigen"},
      {Aktion::log_oeffnen, "Log-Datei oeffnen", "telvarinox-agent.log im Standard-Editor oeffnen"},
      {Aktion::ordner_oeffnen, "Installations-Ordner oeffnen", "Explorer im Programm-Ordner oeffnen"},
      {Aktion::status_aktualisieren, "Status aktualisieren", "Re-Read .env / Version-Refresh im Tooltip"},
      {},
      {Aktion::freigabe, "Dienst-Stopp freigeben (10 Min)\xE2\x80\xA6",
       "Nach Passwort nimmt der Dienst 10 Minuten lang Stop-Service / services.msc an"},
      {Aktion::dienst_beenden, "Agent-Dienst beenden\xE2\x80\xA6",
       "Beendet den Dienst nach Passwort \xE2\x80\x94 er bleibt bis zum naechsten Start unten"},
      {Aktion::tray_beenden, "Tray beenden\xE2\x80\xA6",
       "Schliesst nur das Tray-Icon (Passwort) \xE2\x80\x94 Dienst laeuft weiter"},
  };
}

std::string HostTeil(std::string_view url) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  }
  if (auto slash = url.find('/'); slash != std::string_view::npos && slash > 0) url = url.substr(0, slash);
  return std::string(url);
}

std::string KurzeID(std::string_view id) {
  if (id.size() <= 12) return std::string(id);
  return std::string(id.substr(0, 8)) + kAuslassung + std::string(id.substr(id.size() - 4));
}

Stand StandLesen(const std::string& agent_dir) {
  Stand s;
  auto text = core::read_file(tray_info_pfad(agent_dir), kMaxDatei);
  if (!text) {
    s.datei_fehlt = core::is(text.error(), core::ErrorKind::not_found);
    s.info = core::fail(text.error());
    return s;
  }
  s.info = secrets::DecodeTrayInfo(*text);
  // A file written before registration finished names no server yet; .env may already.
  if (s.info && s.info->ServerURL.empty()) {
    if (auto env = core::read_file(core::join_path(agent_dir, ".env"), kMaxDatei)) {
      for (const auto& [k, v] : config::ParseDotenv(*env).vars) {
        if (k == "AGENT_SERVER_URL") s.info->ServerURL = v;
      }
    }
  }
  return s;
}

std::string TooltipText(const Stand& s) {
  if (!s.info) return "telvarinox Agent \xE2\x80\x94 noch nicht registriert";
  return std::string("telvarinox Agent v") + version::Version + "\n" + HostTeil(s.info->ServerURL) + "\nID: " +
         KurzeID(s.info->AgentID);
}

std::string InfoText(const Stand& s) {
  std::string t = "telvarinox Agent\n\n";
  t += std::string("Version:   ") + version::Version + "\n";
  t += std::string("Commit:    ") + version::Commit + "\n";
  t += std::string("Built:     ") + version::BuildDate + "\n";
  t += std::string("Compiler:  ") + "GCC " + __VERSION__ + "\n\n";
  if (s.info) {
    t += "Server:    " + (s.info->ServerURL.empty() ? std::string("(nicht gesetzt)") : s.info->ServerURL) + "\n";
    t += "Agent-ID:  " + (s.info->AgentID.empty() ? std::string("(nicht registriert)") : s.info->AgentID) + "\n";
  } else {
    t += "Der Agent ist auf diesem Geraet noch nicht registriert\n";
    t += "oder die tray-info.json wurde noch nicht geschrieben.\n";
    // A file that is there but cannot be used is not the same as no registration: say why.
    if (!s.datei_fehlt) t += "(" + s.info.error().text() + ")\n";
  }
  t += "\nDer Tray-Prozess laeuft in deiner User-Session.\n";
#ifdef _WIN32
  t += "Der eigentliche Agent-Dienst laeuft als Windows-Service\n";
  t += "('telvarinox-agent' in services.msc).";
#else
  t += "Der eigentliche Agent-Dienst laeuft als systemd-Dienst\n";
  t += "('telvarinox-agent' in systemctl status).";
#endif
  return t;
}

void Tray::Bereit() {
  ui_.TooltipSetzen("telvarinox Agent");
  ui_.MenuZeigen(MenuEintraege());
  RefreshTooltip();
}

void Tray::RefreshTooltip() { ui_.TooltipSetzen(TooltipText(StandLesen(agent_dir_))); }

std::pair<beendeschutz::Antwort, core::Status> Tray::FreigabeUeberDienst(const core::Context& ctx,
                                                                         const std::string& zweck,
                                                                         const std::string& aufforderung) {
  Stand s = StandLesen(agent_dir_);
  auto port = port_aus(s);
  if (!port) return {beendeschutz::Antwort{}, core::fail(port.error())};
  auto pw = ui_.PasswortFragen(ctx, aufforderung);
  if (!pw || pw->empty()) return {beendeschutz::Antwort{}, core::fail(core::Error::with_detail(kAbgebrochen, Abgebrochen{}))};
  auto r = beendeschutz::DienstAnfragen(ctx, tray_info_pfad(agent_dir_), *port, s.info->FreigabeToken, *pw, zweck);
  core::wipe(*pw);
  return r;
}

void Tray::freigabe_anfordern(const core::Context& ctx) {
  auto [antwort, st] =
      FreigabeUeberDienst(ctx, "freigabe", "Agent-Passwort eingeben, um den Dienst-Stopp fuer 10 Minuten freizugeben:");
  if (!st) {
    if (!core::is<Abgebrochen>(st.error())) ui_.Meldung(kTitelFreigabe, "Abgelehnt: " + st.error().text());
    return;
  }
  std::string bis = antwort.FreigabeBis ? core::hh_mm_ss_local(*antwort.FreigabeBis) : "00:00:00";
  ui_.Meldung(kTitelFreigabe, "Stopp freigegeben bis " + bis +
                                  ".\n\nBis dahin nimmt der Dienst Stop-Service, sc stop und den Stopp-Knopf in "
                                  "services.msc an.");
}

void Tray::dienst_beenden(const core::Context& ctx) {
  auto [antwort, st] = FreigabeUeberDienst(
      ctx, "beenden",
      "Agent-Passwort eingeben, um den Agent-Dienst jetzt zu beenden.\nDer Dienst bleibt bis zum naechsten Start "
      "(Neustart des Rechners oder Start-Service) unten.");
  if (!st) {
    if (!core::is<Abgebrochen>(st.error())) ui_.Meldung(kTitelBeenden, "Abgelehnt: " + st.error().text());
    return;
  }
  ui_.Meldung(kTitelBeenden, "Der Agent-Dienst wird beendet.");
}

bool Tray::TrayBeendenErlaubt(const core::Context& ctx) {
  if (!port_aus(StandLesen(agent_dir_))) return true;  // no service to ask
  auto [antwort, st] = FreigabeUeberDienst(
      ctx, "pruefen", "Agent-Passwort eingeben, um das Tray-Symbol zu beenden (der Dienst laeuft weiter):");
  if (st) return true;
  if (core::is<Abgebrochen>(st.error())) return false;
  // Only the endpoint's own word that no password is set lets the tray go; a refused token or a
  // foreign request also comes back without hatPasswort.
  if (!antwort.HatPasswort && antwort.Fehler == beendeschutz::kKeinPasswort) return true;
  ui_.Meldung(kTitelTrayBeenden, "Abgelehnt: " + st.error().text());
  return false;
}

bool Tray::Ausfuehren(const core::Context& ctx, Aktion a) {
  switch (a) {
    case Aktion::info:
      ui_.Meldung(kTitelInfo, InfoText(StandLesen(agent_dir_)));
      break;
    case Aktion::log_oeffnen:
      // The default place, whatever the configuration says: the user cannot read it anyway.
      ui_.Oeffnen(core::join_path(agent_dir_, "telvarinox-agent.log"));
      break;
    case Aktion::ordner_oeffnen:
      ui_.Oeffnen(agent_dir_);
      break;
    case Aktion::status_aktualisieren:
      RefreshTooltip();
      break;
    case Aktion::freigabe:
      freigabe_anfordern(ctx);
      break;
    case Aktion::dienst_beenden:
      dienst_beenden(ctx);
      break;
    case Aktion::tray_beenden:
      return TrayBeendenErlaubt(ctx);
    case Aktion::keine:
      break;
  }
  return false;
}

void Tray::Geklickt(Aktion a) {
  {
    std::lock_guard lk(mu_);
    klicks_.push_back(a);
  }
  klick_da_.notify();
}

void Tray::Laufen(const core::Context& ctx) {
  core::Context lauf = core::with_cancel(ctx);
  core::Task tooltip("tray-tooltip", [this, lauf] {
    while (lauf.wait_for(kTooltipTakt)) RefreshTooltip();
  });
  for (;;) {
    std::optional<Aktion> a;
    {
      std::lock_guard lk(mu_);
      if (!klicks_.empty()) {
        a = klicks_.front();
        klicks_.pop_front();
      }
    }
    if (!a) {
      if (!klick_da_.wait(lauf)) break;
      continue;
    }
    if (Ausfuehren(lauf, *a)) break;
  }
  lauf.cancel();
}

}  // namespace tlx::tray

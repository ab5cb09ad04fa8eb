#include "agent/zustand.h"

#include <iomanip>
#include <ostream>

#include "core/file.h"
#include "core/json.h"
#include "platform/instanz.h"
#include "secrets/secrets.h"

namespace tlx::agent {

namespace {

void zeit(core::ojson& j, const char* key, const core::MaybeTime& t) {
  if (t) j[key] = core::rfc3339_nano_utc(*t);
}

core::MaybeTime zeit_lesen(const core::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return core::parse_rfc3339(it->get<std::string>());
}

template <class T>
T wert(const core::json& j, const char* key, T def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return def;
  }
}

std::string lokal(const core::MaybeTime& t) { return t ? core::rfc3339_local(*t) : "-"; }

void zeile(std::ostream& out, std::string_view name, const std::string& text) {
  out << "  " << std::left << std::setw(19) << (std::string(name) + ":") << text << "\n";
}

}  // namespace

std::string EncodeZustand(const Zustand& z) {
  core::ojson j;
  j["pid"] = z.Pid;
  j["prozessStart"] = z.ProzessStart;
  j["version"] = z.Version;
  zeit(j, "gestartetAt", z.GestartetAt);
  j["server"] = z.Server;
  j["agentId"] = z.AgentID;
  j["verbunden"] = z.Verbunden;
  zeit(j, "seit", z.Seit);
  zeit(j, "letzterHeartbeat", z.LetzterHeartbeat);
  zeit(j, "freigabeBis", z.FreigabeBis);
  core::ojson module = core::ojson::array();
  for (const auto& m : z.Module) {
    core::ojson e;
    e["name"] = m.Name;
    e["state"] = m.State;
    zeit(e, "since", m.Since);
    module.push_back(std::move(e));
  }
  j["module"] = std::move(module);
  j["beendet"] = z.Beendet;
  zeit(j, "aktualisiert", z.Aktualisiert);
  return core::dump_indented(j, 2) + "\n";
}

core::Result<Zustand> DecodeZustand(std::string_view text) {
  auto j = core::parse_json(text);
  if (!j) return core::fail(core::wrap(j.error(), "status.json"));
  if (!j->is_object()) return core::fail("status.json: not a JSON object");
  Zustand z;
  z.Pid = wert<int64_t>(*j, "pid", 0);
  z.ProzessStart = wert<uint64_t>(*j, "prozessStart", 0);
  z.Version = wert<std::string>(*j, "version", "");
  z.GestartetAt = zeit_lesen(*j, "gestartetAt");
  z.Server = wert<std::string>(*j, "server", "");
  z.AgentID = wert<std::string>(*j, "agentId", "");
  z.Verbunden = wert<bool>(*j, "verbunden", false);
  z.Seit = zeit_lesen(*j, "seit");
  z.LetzterHeartbeat = zeit_lesen(*j, "letzterHeartbeat");
  z.FreigabeBis = zeit_lesen(*j, "freigabeBis");
  if (auto it = j->find("module"); it != j->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      z.Module.push_back({wert<std::string>(e, "name", ""), wert<std::string>(e, "state", ""), zeit_lesen(e, "since")});
    }
  }
  z.Beendet = wert<bool>(*j, "beendet", false);
  z.Aktualisiert = zeit_lesen(*j, "aktualisiert");
  return z;
}

core::Status ZustandSchreiben(const std::string& path, const Zustand& z) {
  return secrets::FuerTrayGruppeSchreiben(path, EncodeZustand(z));
}

int StatusAusgeben(const std::string& agent_dir, std::ostream& out, core::SysTime now) {
  auto sperre = platform::InstanzPruefen(core::join_path(agent_dir, platform::kSperrDatei));
  auto text = core::read_file(core::join_path(agent_dir, kZustandDatei), 1 << 20);
  core::Result<Zustand> zustand = text ? DecodeZustand(*text) : core::Result<Zustand>(core::fail(text.error()));
  auto lebt = [](const Zustand& z) { return z.Pid > 0 && platform::ProzessStart(z.Pid) == z.ProzessStart; };

  // The lock is the word of the system; where it cannot be asked (another account's file), the
  // state file's process, if it is still the same one.
  enum { ja, nein, unklar } laeuft = unklar;
  if (sperre.zustand == platform::Sperrzustand::gehalten) {
    laeuft = ja;
  } else if (sperre.zustand == platform::Sperrzustand::frei) {
    laeuft = nein;
  } else if (zustand) {
    laeuft = !zustand->Beendet && lebt(*zustand) ? ja : nein;
  }
  // A state file of an earlier run (this one has not written its own yet) says nothing of this run.
  bool aktuell = zustand && laeuft == ja && !zustand->Beendet &&
                 (!sperre.halter ? lebt(*zustand) : sperre.halter->pid == zustand->Pid);

  out << "telvarinox-agent in " << agent_dir << "\n";
  if (laeuft == nein) {
    zeile(out, "Laeuft", zustand && zustand->Aktualisiert ? "nein (zuletzt " + lokal(zustand->Aktualisiert) + ")"
                                                           : "nein");
    return kStatusLaeuftNicht;
  }
  if (laeuft == unklar) {
    zeile(out, "Laeuft", "unbekannt");
    zeile(out, "Zustand", "nicht lesbar (" + zustand.error().text() + ") -- root und die Gruppe " +
                              secrets::kTrayGruppe + " duerfen ihn lesen");
    return kStatusUnbekannt;
  }
  int64_t pid = sperre.halter ? sperre.halter->pid : zustand ? zustand->Pid : 0;
  if (zustand && zustand->Beendet && zustand->Pid == pid) {
    // Its last write is done; the process is on its way out.
    zeile(out, "Laeuft", "endet gerade (PID " + std::to_string(pid) + ")");
    return kStatusGetrennt;
  }
  std::string lauf = "ja";
  if (pid > 0) lauf += " (PID " + std::to_string(pid) + (aktuell ? ", seit " + lokal(zustand->GestartetAt) : "") + ")";
  zeile(out, "Laeuft", lauf);
  if (!aktuell) {
    zeile(out, "Zustand", zustand ? std::string("noch nicht geschrieben")
                                  : "nicht lesbar (" + zustand.error().text() + ") -- root und die Gruppe " +
                                        secrets::kTrayGruppe + " duerfen ihn lesen");
    return kStatusUnbekannt;
  }
  const Zustand& z = *zustand;
  zeile(out, "Verbunden", (z.Verbunden ? "ja, seit " : "nein, seit ") + lokal(z.Seit));
  zeile(out, "Server", z.Server);
  zeile(out, "Agent-ID", z.AgentID);
  zeile(out, "Version", z.Version);
  zeile(out, "Letzter Heartbeat", z.LetzterHeartbeat ? lokal(z.LetzterHeartbeat) : "noch keiner");
  zeile(out, "Freigabe", z.FreigabeBis && *z.FreigabeBis > now ? "offen bis " + lokal(z.FreigabeBis) : "keine");
  if (z.Module.empty()) {
    zeile(out, "Module", "keine");
  } else {
    out << "  Module:\n";
  }
  for (const auto& m : z.Module) {
    out << "    " << std::left << std::setw(17) << m.Name << m.State;
    if (m.Since) out << " seit " << lokal(m.Since);
    out << "\n";
  }
  zeile(out, "Stand", lokal(z.Aktualisiert));
  return z.Verbunden ? kStatusVerbunden : kStatusGetrennt;
}

}  // namespace tlx::agent

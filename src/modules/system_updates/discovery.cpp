// Discovery of pending updates and the parts of an installation run that only read output.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "core/file.h"
#include "core/process.h"
#include "core/strings.h"
#include "modules/system_updates/system_updates.h"

namespace tlx::modules::system_updates {

void to_json(core::ojson& j, const UpdateInfo& u) {
  j = core::ojson::object();
  j["title"] = u.Title;
  if (!u.KB.empty()) j["kb"] = u.KB;
  if (!u.Severity.empty()) j["severity"] = u.Severity;
}

void to_json(core::ojson& j, const UpdatesResult& r) {
  j = core::ojson::object();
  j["os"] = r.OS;
  j["count"] = r.Count;
  if (!r.Updates.empty()) j["updates"] = r.Updates;
  j["checkedAt"] = r.CheckedAt;
  if (!r.Error.empty()) j["error"] = r.Error;
}

AusfuehrErgebnis prozessAusfuehren(const core::Context& ctx, const std::string& programm,
                                   const std::vector<std::string>& args, const std::vector<std::string>& env,
                                   const ZeilenHandler& zeile) {
  core::ProcessSpec spec;
  spec.argv.push_back(programm);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    spec.env_add[e.substr(0, eq)] = e.substr(eq + 1);
  }
  spec.kill_grace = std::chrono::seconds(5);
  // Standard output reaches the handler line by line and is not kept.
  spec.max_output = 4 << 20;
  spec.on_line = [&](std::string_view line, bool is_stderr) {
    if (is_stderr || !zeile) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    zeile(line);
  };
  auto res = core::run_process(ctx, spec);
  if (!res) {
    if (core::is(res.error(), core::ErrorKind::cancelled) || core::is(res.error(), core::ErrorKind::deadline_exceeded) ||
        core::is(res.error(), core::ErrorKind::timeout)) {
      // A killed process ended, it did not fail to start: callers report it through its code.
      return {-1, "", std::nullopt};
    }
    return {-1, "", res.error()};
  }
  if (res->exit_code != 0) return {res->exit_code, res->err, std::nullopt};
  return {0, res->err, std::nullopt};
}

bool programmVorhanden(const std::string& name) { return !core::find_in_path(name).empty(); }

std::string kbListe(std::string_view text) {
  std::string out;
  for (auto teil : core::split(text, ",")) {
    auto t = core::trim(teil);
    bool gut = t.size() > 2 && t.size() <= 12 && t.substr(0, 2) == "KB";
    for (size_t i = 2; gut && i < t.size(); ++i) gut = t[i] >= '0' && t[i] <= '9';
    if (!gut) continue;
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

namespace {

std::vector<std::string> felder(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

bool beginnt(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string str(const core::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

UpdateInfo infoAus(const core::json& j) { return {str(j, "title"), kbListe(str(j, "kb")), str(j, "severity")}; }

}  // namespace

core::Result<std::vector<UpdateInfo>> parseUpdateListe(std::string_view text) {
  text = core::trim(text);
  std::vector<UpdateInfo> out;
  if (text.empty() || text == "null") return out;
  auto j = core::parse_json(text);
  if (!j) return core::fail(j.error());
  if (text.front() == '{') {
    if (!j->is_object()) return core::fail("invalid JSON: kein Objekt");
    out.push_back(infoAus(*j));
    return out;
  }
  if (j->is_null()) return out;
  if (!j->is_array()) return core::fail("invalid JSON: keine Liste");
  for (const auto& e : *j) {
    if (!e.is_object()) return core::fail("invalid JSON: Eintrag ist kein Objekt");
    out.push_back(infoAus(e));
  }
  return out;
}

core::Result<UpdatesResult> SystemUpdatesModule::checkOSUpdates(const core::Context& ctx) const {
  auto checked = core::rfc3339_utc(jetzt());
  core::Result<UpdatesResult> r;
  if (o_.goos == "linux") {
    r = linuxCheck(ctx);
  } else if (o_.goos == "windows") {
    r = windowsCheck(ctx);
  } else {
    return core::fail("E-AP-34064: Betriebssystem nicht unterstuetzt: " + o_.goos);
  }
  if (!r) return r;
  r->OS = o_.goos;
  r->CheckedAt = checked;
  r->Count = static_cast<int>(r->Updates.size());
  return r;
}

core::Result<UpdatesResult> SystemUpdatesModule::windowsCheck(const core::Context& parent) const {
  auto ctx = core::with_timeout(parent, std::chrono::seconds(120));
  std::optional<std::string> ergebnis, fehler;
  auto args = kPowershellArgs;
  args.emplace_back(kSuchSkript);
  auto res = o_.ausf(ctx, o_.powershell, args, {}, [&](std::string_view line) {
    if (beginnt(line, "##updates ")) ergebnis = std::string(line.substr(10));
    else if (beginnt(line, "##error ")) fehler = std::string(line.substr(8));
  });
  if (res.Err) {
    return core::fail(core::wrap(*res.Err, "E-AP-34065: Windows-Update-Suche konnte nicht gestartet werden"));
  }
  if (fehler) return core::fail("E-AP-34065: Windows-Update-Suche fehlgeschlagen: " + *fehler);
  if (res.Code != 0) {
    return core::fail("E-AP-34065: Windows-Update-Suche endete mit Exit-Code " + std::to_string(res.Code) + ": " +
                      std::string(core::trim(res.Stderr)));
  }
  if (ergebnis) {
    auto liste = parseUpdateListe(*ergebnis);
    if (!liste) return core::fail(core::wrap(liste.error(), "E-AP-34065: Ergebnis der Windows-Update-Suche unlesbar"));
    UpdatesResult u;
    u.Updates = std::move(*liste);
    return u;
  }
  return core::fail("E-AP-34065: Windows-Update-Suche lieferte keine Ergebniszeile");
}

core::Result<UpdatesResult> SystemUpdatesModule::linuxCheck(const core::Context& parent) const {
  auto ctx = core::with_timeout(parent, std::chrono::seconds(120));
  UpdatesResult u;
  if (o_.vorhanden("apt-get")) {
    auto res = o_.ausf(ctx, "apt-get", {"--simulate", "--quiet", "upgrade"}, {"DEBIAN_FRONTEND=noninteractive"},
                       [&](std::string_view line) {
                         line = core::trim(line);
                         if (!beginnt(line, "Inst ")) return;
                         auto f = felder(line);
                         if (f.size() >= 2) u.Updates.push_back({f[1], "", ""});
                       });
    if (res.Err) {
      return core::fail(core::wrap(*res.Err, "E-AP-34065: apt-get --simulate konnte nicht gestartet werden"));
    }
    if (res.Code != 0) {
      return core::fail("E-AP-34065: apt-get --simulate upgrade endete mit Exit-Code " + std::to_string(res.Code) +
                        ": " + std::string(core::trim(res.Stderr)));
    }
    return u;
  }
  std::string tool = o_.vorhanden("dnf") ? "dnf" : (o_.vorhanden("yum") ? "yum" : "");
  if (tool.empty()) return core::fail("E-AP-34064: kein Paketmanager gefunden (apt-get, dnf, yum)");
  std::set<std::string> gesehen;
  auto res = o_.ausf(ctx, tool, {"check-update", "--quiet"}, {}, [&](std::string_view line) {
    auto t = core::trim(line);
    if (t.empty() || beginnt(t, "Last") || beginnt(t, "Obsoleting")) return;
    if (beginnt(line, " ")) return;
    auto f = felder(t);
    // A package that replaces another is listed again under "Obsoleting Packages".
    if (f.size() >= 2 && gesehen.insert(f[0]).second) u.Updates.push_back({f[0], "", ""});
  });
  if (res.Err) {
    return core::fail(core::wrap(*res.Err, "E-AP-34065: " + tool + " check-update konnte nicht gestartet werden"));
  }
  if (res.Code != 0 && res.Code != 100) {
    return core::fail("E-AP-34065: " + tool + " check-update endete mit Exit-Code " + std::to_string(res.Code) + ": " +
                      std::string(core::trim(res.Stderr)));
  }
  return u;
}

// ---- installation runs -----------------------------------------------------------------

void to_json(core::ojson& j, const UpdateErgebnis& u) {
  j = core::ojson::object();
  j["title"] = u.Title;
  if (!u.KB.empty()) j["kb"] = u.KB;
  j["phase"] = u.Phase;
  j["resultCode"] = u.ResultCode;
  if (!u.HResult.empty()) j["hresult"] = u.HResult;
  if (!u.Message.empty()) j["message"] = u.Message;
}

void to_json(core::ojson& j, const InstallResult& r) {
  j = core::ojson::object();
  j["os"] = r.OS;
  j["startedAt"] = r.StartedAt;
  j["finishedAt"] = r.FinishedAt;
  j["outcome"] = r.Outcome;
  j["installed"] = r.Installed;
  j["failed"] = r.Failed;
  j["rebootRequired"] = r.RebootRequired;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["updates"] = r.Updates;
}

namespace {

template <class J>
std::string ostr(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->template get<std::string>();
}

template <class J>
UpdateErgebnis ergebnisAus(const J& e) {
  UpdateErgebnis u;
  u.Title = ostr(e, "title");
  u.KB = kbListe(ostr(e, "kb"));
  u.Phase = ostr(e, "phase");
  if (auto it = e.find("resultCode"); it != e.end() && it->is_number_integer()) {
    auto v = it->template get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) u.ResultCode = static_cast<int>(v);
  }
  if (auto it = e.find("hresult"); it != e.end()) {
    if (it->is_string()) {
      u.HResult = it->template get<std::string>();
    } else if (it->is_number_integer()) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(it->template get<int64_t>() & 0xffffffff));
      u.HResult = buf;
    }
  }
  u.Message = ostr(e, "message");
  return u;
}

}  // namespace

core::Status from_json(const core::ojson& j, InstallResult& r) {
  if (!j.is_object()) return core::fail("kein Objekt");
  auto need_str = [&](const char* k, std::string& out) -> core::Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return core::fail(std::string(k) + ": kein Text");
    out = it->get<std::string>();
    return {};
  };
  auto need_int = [&](const char* k, int& out) -> core::Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return core::fail(std::string(k) + ": keine Zahl");
    out = static_cast<int>(it->get<int64_t>());
    return {};
  };
  for (auto [k, p] : {std::pair{"os", &r.OS}, {"startedAt", &r.StartedAt}, {"finishedAt", &r.FinishedAt},
                      {"outcome", &r.Outcome}, {"error", &r.Error}}) {
    if (auto st = need_str(k, *p); !st) return st;
  }
  if (auto st = need_int("installed", r.Installed); !st) return st;
  if (auto st = need_int("failed", r.Failed); !st) return st;
  if (auto it = j.find("rebootRequired"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::fail("rebootRequired: kein Wahrheitswert");
    r.RebootRequired = it->get<bool>();
  }
  if (auto it = j.find("updates"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::fail("updates: keine Liste");
    for (const auto& e : *it) {
      if (!e.is_object()) return core::fail("updates: Eintrag ist kein Objekt");
      r.Updates.push_back(ergebnisAus(e));
    }
  }
  return {};
}

std::string windowsResultText(int code) {
  switch (code) {
    case 0: return "nicht gestartet";
    case 1: return "in Arbeit";
    case 2: return "installiert";
    case 3: return "installiert mit Fehlern";
    case 4: return "fehlgeschlagen";
    case 5: return "abgebrochen";
    default: return "unbekannter Ergebniscode " + std::to_string(code);
  }
}

std::string fehlerText(std::string_view stderr_text, const std::vector<std::string>& lines) {
  std::string t(core::trim(stderr_text));
  if (t.empty()) {
    size_t from = lines.size() > 10 ? lines.size() - 10 : 0;
    std::string joined;
    for (size_t i = from; i < lines.size(); ++i) {
      if (i > from) joined += '\n';
      joined += lines[i];
    }
    t = std::string(core::trim(joined));
  }
  if (t.size() > 2000) t = t.substr(0, 2000) + "...";
  return t;
}

void ausgangAbleiten(InstallResult& r) {
  r.Installed = r.Failed = 0;
  for (const auto& u : r.Updates) {
    if (u.ResultCode == 2 || u.ResultCode == 3) ++r.Installed;
    else ++r.Failed;
  }
  if (!r.Error.empty()) {
    r.Outcome = r.Installed == 0 ? "failed" : "partial";
  } else if (r.Updates.empty()) {
    r.Outcome = "nothing";
  } else if (r.Failed == 0) {
    r.Outcome = "success";
  } else {
    r.Outcome = r.Installed > 0 ? "partial" : "failed";
  }
}

std::vector<UpdateErgebnis> parseErgebnisListe(std::string_view text) {
  text = core::trim(text);
  std::vector<UpdateErgebnis> out;
  if (text.empty() || text == "null") return out;
  auto j = core::parse_json(text);
  if (!j) return out;
  if (j->is_object()) {
    out.push_back(ergebnisAus(*j));
  } else if (j->is_array()) {
    for (const auto& e : *j) {
      if (!e.is_object()) return {};
      out.push_back(ergebnisAus(e));
    }
  }
  return out;
}

std::string dauerText(std::chrono::seconds d) {
  auto s = d.count();
  if (s < 0) s = 0;
  auto h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(sec) + "s";
}

bool SystemUpdatesModule::dateiExistiert(const std::string& p) const {
  return o_.dateiVorhanden ? o_.dateiVorhanden(p) : core::file_exists(p);
}

InstallResult SystemUpdatesModule::installiereUpdates(const core::Context& ctx, const ProgressFn& progress) const {
  InstallResult r;
  r.OS = o_.goos;
  if (o_.goos == "linux") {
    linuxLauf(ctx, progress, r);
  } else if (o_.goos == "windows") {
    windowsLauf(ctx, progress, r);
  } else {
    r.Outcome = "failed";
    r.Error = "E-AP-34064: Betriebssystem nicht unterstuetzt: " + o_.goos;
    return r;
  }
  if (ctx.done() && r.Error.empty()) r.Error = "E-AP-34062: Installationslauf abgebrochen (Zeitlimit oder Agent-Stopp)";
  ausgangAbleiten(r);
  return r;
}

void SystemUpdatesModule::windowsLauf(const core::Context& ctx, const ProgressFn& progress, InstallResult& r) const {
  std::optional<std::string> ergebnis;
  auto args = kPowershellArgs;
  args.emplace_back(kInstallSkript);
  auto res = o_.ausf(ctx, o_.powershell, args, {}, [&](std::string_view line) {
    if (beginnt(line, "##progress ")) {
      auto j = core::parse_json(line.substr(11));
      if (j && j->is_object()) progress(str(*j, "phase"), str(*j, "message"));
    } else if (beginnt(line, "##result ")) {
      ergebnis = std::string(line.substr(9));
    }
  });
  if (res.Err) {
    r.Error = "E-AP-34062: Windows-Update-Lauf konnte nicht gestartet werden: " + res.Err->text();
    return;
  }
  if (!ergebnis) {
    r.Error = "E-AP-34062: Windows-Update-Lauf ohne Ergebniszeile beendet (Exit-Code " + std::to_string(res.Code) +
              "): " + std::string(core::trim(res.Stderr));
    return;
  }
  auto j = core::parse_ojson(*ergebnis);
  if (j && !j->is_object()) j = std::unexpected(core::Error("invalid JSON: kein Objekt"));
  std::string fehler;
  bool reboot = false;
  core::ojson updates;
  if (j) {
    if (auto it = j->find("error"); it != j->end() && !it->is_null()) {
      if (it->is_string()) fehler = it->get<std::string>();
      else j = std::unexpected(core::Error("invalid JSON: error ist kein Text"));
    }
  }
  if (j) {
    if (auto it = j->find("rebootRequired"); it != j->end() && !it->is_null()) {
      if (it->is_boolean()) reboot = it->get<bool>();
      else j = std::unexpected(core::Error("invalid JSON: rebootRequired ist kein Wahrheitswert"));
    }
  }
  if (!j) {
    r.Error = "E-AP-34062: Ergebnis des Windows-Update-Laufs unlesbar: " + j.error().text();
    return;
  }
  if (auto it = j->find("updates"); it != j->end()) updates = *it;
  if (!fehler.empty()) {
    r.Error = "E-AP-34062: " + fehler;
  } else if (res.Code != 0) {
    r.Error = "E-AP-34062: Windows-Update-Lauf endete mit Exit-Code " + std::to_string(res.Code) + ": " +
              std::string(core::trim(res.Stderr));
  }
  r.RebootRequired = reboot;
  r.Updates = updates.is_null() ? std::vector<UpdateErgebnis>{} : parseErgebnisListe(core::dump(updates));
  for (auto& u : r.Updates) u.Message = windowsResultText(u.ResultCode);
}

void SystemUpdatesModule::linuxLauf(const core::Context& ctx, const ProgressFn& progress, InstallResult& r) const {
  std::vector<std::string> zeilen;
  auto eintrag = [&](std::string title) { r.Updates.push_back({std::move(title), "", "installation", 2, "", "installiert"}); };
  auto fehlgeschlagen = [&](const std::string& title) {
    auto ohneArch = [](std::string_view n) { return n.substr(0, n.find(':')); };
    for (auto& u : r.Updates) {
      if (ohneArch(u.Title) == ohneArch(title)) {
        u.ResultCode = 4;
        u.Message = windowsResultText(4);
        return;
      }
    }
    r.Updates.push_back({title, "", "installation", 4, "", windowsResultText(4)});
  };
  if (o_.vorhanden("apt-get")) {
    progress("installation", "apt-get upgrade laeuft");
    auto res = o_.ausf(ctx, "apt-get",
                       {"-y", "-q", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                        "upgrade"},
                       {"DEBIAN_FRONTEND=noninteractive"}, [&](std::string_view line) {
                         zeilen.emplace_back(line);
                         auto t = core::trim(line);
                         if (beginnt(t, "Setting up ")) {
                           auto f = felder(t.substr(11));
                           if (!f.empty()) eintrag(f[0]);
                         } else if (beginnt(t, "dpkg: error processing package ")) {
                           // "Setting up" comes before a failing maintainer script: the
                           // package is not installed after all.
                           auto f = felder(t.substr(31));
                           if (!f.empty()) fehlgeschlagen(f[0]);
                         } else if (beginnt(line, "Unpacking ")) {
                           progress("installation", std::string(t));
                         }
                       });
    if (res.Err) {
      r.Error = "E-AP-34062: apt-get upgrade konnte nicht gestartet werden: " + res.Err->text();
      return;
    }
    if (res.Code != 0) {
      r.Error = "E-AP-34062: apt-get upgrade endete mit Exit-Code " + std::to_string(res.Code) + ": " +
                fehlerText(res.Stderr, zeilen);
    }
    r.RebootRequired = dateiExistiert("/var/run/reboot-required");
    return;
  }
  std::string tool = o_.vorhanden("dnf") ? "dnf" : (o_.vorhanden("yum") ? "yum" : "");
  if (tool.empty()) {
    r.Error = "E-AP-34064: kein Paketmanager gefunden (apt-get, dnf, yum)";
    return;
  }
  progress("installation", tool + " upgrade laeuft");
  // The closing summary: "Upgraded:" and "Installed:" list what went in, "Failed:" what rpm
  // could not install; every other heading ("Skipped:", "Removed:") ends a list.
  enum class Abschnitt { keiner, installiert, fehlgeschlagen };
  Abschnitt abschnitt = Abschnitt::keiner;
  // "name-version-release.arch" without "-version-release.arch".
  auto paketName = [](std::string_view nevra) {
    for (int i = 0; i < 2; ++i) {
      auto strich = nevra.rfind('-');
      if (strich == std::string_view::npos || strich == 0) return nevra;
      nevra = nevra.substr(0, strich);
    }
    return nevra;
  };
  auto res = o_.ausf(ctx, tool, {"-y", "upgrade"}, {}, [&](std::string_view line) {
    zeilen.emplace_back(line);
    auto t = core::trim(line);
    if (t == "Upgraded:" || t == "Installed:") {
      abschnitt = Abschnitt::installiert;
    } else if (t == "Failed:") {
      abschnitt = Abschnitt::fehlgeschlagen;
    } else if (t.empty() || !std::isspace(static_cast<unsigned char>(line.front()))) {
      abschnitt = Abschnitt::keiner;
      if (beginnt(t, "Upgrading") || beginnt(t, "Installing")) progress("installation", std::string(t));
    } else if (abschnitt == Abschnitt::installiert) {
      for (auto& f : felder(t)) eintrag(std::move(f));
    } else if (abschnitt == Abschnitt::fehlgeschlagen) {
      // Listed with the version that failed and the one that stays: one entry per package.
      for (auto& f : felder(t)) {
        auto name = paketName(f);
        auto alt = std::find_if(r.Updates.begin(), r.Updates.end(), [&](const UpdateErgebnis& u) {
          return u.ResultCode == 4 && paketName(u.Title) == name;
        });
        if (alt != r.Updates.end()) alt->Title = std::move(f);
        else r.Updates.push_back({std::move(f), "", "installation", 4, "", windowsResultText(4)});
      }
    } else if (beginnt(t, "Upgrading") || beginnt(t, "Installing")) {
      progress("installation", std::string(t));
    }
  });
  if (res.Err) {
    r.Error = "E-AP-34062: " + tool + " upgrade konnte nicht gestartet werden: " + res.Err->text();
    return;
  }
  if (res.Code != 0) {
    r.Error = "E-AP-34062: " + tool + " upgrade endete mit Exit-Code " + std::to_string(res.Code) + ": " +
              fehlerText(res.Stderr, zeilen);
  }
  if (tool == "dnf") {
    // Exit code 1 is also every error of dnf, "No such command" included where the plugin is
    // missing: a restart is asked for only when the updated core packages are named.
    bool kernpakete = false;
    auto nr = o_.ausf(ctx, "dnf", {"needs-restarting", "-r"}, {}, [&](std::string_view line) {
      if (beginnt(line, "  * ")) kernpakete = true;
    });
    if (!nr.Err && nr.Code == 1 && kernpakete) r.RebootRequired = true;
  }
  if (!r.RebootRequired) r.RebootRequired = dateiExistiert("/var/run/reboot-required");
}

}  // namespace tlx::modules::system_updates

#include "updater/apply.h"
#include "updater/dateien.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "auth/auth.h"
#include "core/file.h"
#include "core/process.h"
#include "core/quote.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "core/http.h"
#include "logger/logger.h"

namespace tlx::updater {

using core::Error;
using core::fail;

std::string nanosJetzt() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

namespace {

// Deletes the temporary download however the run ends; after the swap the name is gone anyway.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) (void)core::remove_file(path);
  }
};

}  // namespace

core::Status Updater::downloadTo(const core::Context& ctx, const std::string& url, const std::string& path) const {
  // Only the agent itself may write the file between download and swap.
  auto datei = NeueDatei::anlegen(path);
  if (!datei) return fail(datei.error());
  std::optional<Error> write_error;
  uint64_t geschrieben = 0;
  core::HttpRequest req;
  req.url = url;
  auto res = quelle_.downloadClient().request_stream(ctx, req, [&](long status, std::string_view chunk) {
    if (status != 200) return false;
    if (geschrieben + chunk.size() > maxDownload) {
      write_error = Error("Datei groesser als " + std::to_string(maxDownload) + " Byte -- abgebrochen");
      return false;
    }
    geschrieben += chunk.size();
    if (auto st = datei->schreiben(chunk); !st) {
      write_error = st.error();
      return false;
    }
    return true;
  });
  auto closed = datei->schliessen();
  if (!res) return fail(res.error());
  if (res->status != 200) return fail("download http " + std::to_string(res->status));
  if (write_error) return fail(*write_error);
  return closed;
}

core::Result<std::string> Updater::probeBinary(const core::Context& ctx, const std::string& path) const {
  if (probeFn) return probeFn(ctx, path);
  core::ProcessSpec spec;
  spec.argv = {path, "--version"};
  spec.cwd = core::dir_name(path);
  spec.timeout = std::chrono::seconds(30);
  spec.max_output = 64 << 10;
  auto res = core::run_process(ctx, spec);
  std::string output = res ? std::string(core::trim(res->out + res->err)) : std::string();
  std::optional<Error> failure;
  if (!res) {
    failure = res.error();
  } else if (res->exit_code != 0) {
    failure = Error(res->exit_code < 0 ? "signal " + std::to_string(res->term_signal)
                                       : "exit status " + std::to_string(res->exit_code));
  }
  if (failure) {
    return fail(core::wrap_as(*failure, "Probelauf " + baseName(path) + " --version fehlgeschlagen: " +
                                            failure->text() + " (Ausgabe: " + core::quote(output) + ")"));
  }
  if (output.empty()) return fail("Probelauf " + baseName(path) + " --version lieferte keine Ausgabe");
  std::vector<std::string> words;
  for (auto& w : core::split(output, " ")) {
    for (auto& part : core::split(w, "\n")) {
      std::string_view t = core::trim(part);
      if (!t.empty()) words.emplace_back(t);
    }
  }
  if (words.size() >= 2 && words[0] == kProdukt) return words[1];
  logger::warn("updater: --version-Ausgabe hat ein unerwartetes Format", {{"pfad", path}, {"ausgabe", output}});
  return std::string();
}

core::Result<std::string> replaceBinary(const std::string& target, const std::string& new_file) {
  std::string folder = core::dir_name(target);
  std::string backup = target + ".old";
  std::string probe = core::join_path(folder, kProbePrefix + nanosJetzt());
  auto probe_file = NeueDatei::anlegen(probe);
  if (!probe_file) {
    return fail("kein Schreibzugriff auf " + folder +
                " — Service-Account hat keine Berechtigung im Installations-Ordner. Loesung: Agent neu installieren "
                "oder Service unter Konto mit Schreibrechten laufen lassen. Original: " +
                probe_file.error().text());
  }
  (void)probe_file->schliessen();
  (void)core::remove_file(probe);

  if (vorhanden(backup) && !core::remove_file(backup)) backup = target + ".old." + nanosJetzt();
  // The backup as a second name of the old file, then one rename over the target: a process
  // killed at any moment leaves an executable under the target's name.
  if (zweiterName(target, backup)) {
    if (auto swapped = core::rename_file(new_file, target); swapped) return backup;
    else {
      (void)core::remove_file(backup);
      return fail("neue Binary konnte nicht eingesetzt werden, alte wiederhergestellt: " + swapped.error().text());
    }
  }
  // No second name (a running Windows executable, a file system without hard links): the old
  // file moves aside first; a running executable may be renamed, never overwritten.
  if (auto st = core::rename_file(target, backup); !st) {
    return fail("Binary umbenennen " + baseName(target) + " → " + baseName(backup) +
                " fehlgeschlagen — moegliche Ursachen: Antivirus blockiert, fehlende Schreibrechte, Datei extern "
                "gelockt. Original: " +
                st.error().text());
  }
  auto swapped = core::rename_file(new_file, target);
  if (swapped) return backup;
  if (auto back = core::rename_file(backup, target); !back) {
    return fail("neue Binary konnte nicht eingesetzt werden (" + swapped.error().text() + ") UND Rollback fehlgeschlagen (" +
                back.error().text() + ") — Agent-Verzeichnis manuell pruefen: " + folder);
  }
  return fail("neue Binary konnte nicht eingesetzt werden, alte wiederhergestellt: " + swapped.error().text());
}

core::Status restoreBackup(const std::string& target, const std::string& backup) {
  if (backup.empty()) return fail("keine Sicherung vorhanden");
  if (!vorhanden(backup)) {
    return fail(wrap(core::errno_error("stat " + backup, ENOENT), "Sicherung " + backup + " nicht auffindbar"));
  }
  // One rename over the broken file, as in the swap: a process killed at any moment leaves an
  // executable under the target's name.
  if (core::rename_file(backup, target)) return {};
  if (auto del = core::remove_file(target); !del) {
    if (auto moved = core::rename_file(target, target + ".old.broken." + nanosJetzt()); !moved) {
      return fail("defekte neue Binary konnte weder geloescht (" + del.error().text() + ") noch verschoben (" +
                  moved.error().text() + ") werden");
    }
  }
  return core::rename_file(backup, target);
}

core::Result<Updater::TrayDownload> Updater::trayHerunterladen(const core::Context& ctx, const std::string& folder,
                                                              const std::string& tray_url,
                                                              const std::string& tray_digest) {
  if (!tray_) return TrayDownload{};
  if (tray_url.empty()) {
    logger::warn("updater: der Server liefert keine Tray-Datei (trayUrl leer) — das Symbol bleibt auf dem alten Stand");
    return TrayDownload{};
  }
  if (auto st = validateDownloadURL(quelle_.serverURL(), tray_url); !st) {
    return fail(wrap(st.error(), "download-url abgelehnt"));
  }
  std::string target = core::join_path(folder, tray_->DateiName());
  // Never an unchecked file beside the agent: without a digest in the signed manifest, no tray
  // (and no download that could only be thrown away).
  if (tray_digest.empty()) {
    return fail("die signierte Freigabe nennt keine Tray-Datei fuer " + std::string(hostOS()) + "-" +
                std::string(hostArch()));
  }
  TempFile tmp{core::join_path(folder, kTrayDownloadPrefix + nanosJetzt() + ".exe")};
  if (auto st = downloadTo(ctx, tray_url, tmp.path); !st) return fail(wrap(st.error(), "download"));
  if (auto st = verifySHA256(tmp.path, tray_digest); !st) return fail(wrap(st.error(), "checksum-verify"));
  if (auto st = releaseSignatureCheck(tmp.path); !st) return fail(wrap(st.error(), "signatur"));
  // Downloaded private to us; only a verified file becomes runnable for the desktop users.
  if (auto st = ausfuehrbarMachen(tmp.path); !st) return fail(st.error());
  TrayDownload out{tmp.path, target};
  tmp.path.clear();
  return out;
}

core::Status Updater::applyUpdate(const core::Context& ctx, const std::string& version, const std::string& url,
                                  const std::string& checksum, const std::string& tray_url,
                                  const std::string& tray_checksum) {
  const std::string& server = quelle_.serverURL();
  if (auto st = validateDownloadURL(server, url); !st) return fail(wrap(st.error(), "download-url abgelehnt"));
  auto digests = quelle_.freigabeFuer(ctx, version, checksum, tray_checksum, tray_ != nullptr && !tray_url.empty());
  if (!digests) {
    return fail(core::wrap_as(digests.error(), digests.error().text() + " — Update abgelehnt, alte Version laeuft weiter"));
  }
  auto exe = executablePath();
  if (!exe) return fail(wrap(exe.error(), "exe-pfad ermitteln"));
  std::string target = *exe;
  if (std::string resolved = aufgeloest(target); !resolved.empty()) target = resolved;
  std::string folder = core::dir_name(target);

  TempFile tmp{core::join_path(folder, kDownloadPrefix + nanosJetzt() + ".exe")};
  if (auto st = downloadTo(ctx, url, tmp.path); !st) return fail(wrap(st.error(), "download"));
  if (auto st = verifySHA256(tmp.path, digests->agent); !st) return fail(wrap(st.error(), "checksum-verify"));
  if (auto st = releaseSignatureCheck(tmp.path); !st) {
    return fail(core::wrap_as(st.error(), "signatur: " + st.error().text() + " — Update abgelehnt, alte Version laeuft weiter"));
  }
  if (auto st = ausfuehrbarMachen(tmp.path); !st) {
    logger::warn("updater: chmod failed (ggf. Windows — ok)", {{"error", st.error()}});
  }
  auto reported = probeBinary(ctx, tmp.path);
  if (!reported) {
    return fail(wrap(reported.error(),
                     "neue Binary ist auf diesem System nicht lauffaehig — Update abgebrochen, alte Version laeuft weiter"));
  }
  if (!reported->empty() && !version.empty() && *reported != version) {
    logger::warn("updater: gemeldete Version der neuen Binary weicht vom Manifest ab",
                 {{"manifest", version}, {"binary", *reported}});
  }
  logger::info("updater: neue Binary erfolgreich probegestartet", {{"version", *reported}, {"pfad", tmp.path}});

  // Every check of the tray file, too, runs before the first rename.
  auto tray = trayHerunterladen(ctx, folder, tray_url, digests->tray);
  if (!tray) {
    return fail(core::wrap_as(tray.error(), "tray-datei: " + tray.error().text() + " — Update abgebrochen, nichts getauscht"));
  }
  TempFile tray_tmp{tray->temp};

  auto backup = replaceBinary(target, tmp.path);
  if (!backup) return fail(wrap(backup.error(), "binary ersetzen"));
  tmp.path.clear();
  {
    std::lock_guard lk(mu_);
    installed_path_ = target;
  }
  logger::info("updater: binary replaced", {{"path", target}, {"version", version}, {"sicherung", *backup}});

  auto installed = probeBinary(ctx, target);
  if (!installed) {
    logger::error("updater: eingesetzte Binary startet nicht — Sicherung wird zurueckgespielt",
                  {{"pfad", target}, {"sicherung", *backup}, {"error", installed.error()}});
    if (auto st = restoreBackup(target, *backup); !st) {
      return fail("neue Binary startet nicht (" + installed.error().text() + ") UND die Sicherung konnte nicht "
                  "zurueckgespielt werden (" + st.error().text() + ") — Agent-Verzeichnis " + folder +
                  " manuell pruefen, Binary aus " + *backup + " wiederherstellen");
    }
    logger::warn("updater: Sicherung erfolgreich zurueckgespielt — Agent laeuft mit der alten Version weiter",
                 {{"version", current_version_}});
    return fail(wrap(installed.error(), "neue Binary startet nicht, alte Version wiederhergestellt"));
  }
  if (tray_tmp.path.empty()) return {};

  auto tray_backup = replaceBinary(tray->target, tray_tmp.path);
  if (!tray_backup) {
    return fail(wrap(tray_backup.error(), "Dienst-Programm aktualisiert, aber die Tray-Datei konnte nicht eingesetzt werden"));
  }
  tray_tmp.path.clear();
  logger::info("updater: Tray-Datei getauscht", {{"pfad", tray->target}, {"sicherung", *tray_backup}});
  if (auto st = tray_->NeuStarten(ctx); !st) {
    logger::warn("updater: Symbol konnte nach dem Tausch nicht neu gestartet werden — beim naechsten Anmelden startet "
                 "der Autostart-Eintrag die neue Datei",
                 {{"error", st.error()}});
  }
  return {};
}

core::Result<UpdateRequest> parseUpdateRequest(std::string_view payload) {
  UpdateRequest r;
  auto doc = core::parse_json(payload);
  if (!doc) return fail(wrap(doc.error(), "parse update request"));
  auto st = readStringFields(*doc, {{"version", &r.Version},
                               {"url", &r.URL},
                               {"checksum", &r.Checksum},
                               {"trayUrl", &r.TrayURL},
                               {"trayChecksum", &r.TrayChecksum}});
  if (!st) return fail(wrap(st.error(), "parse update request"));
  return r;
}

std::array<int64_t, 4> parseVersionLite(std::string_view text) {
  std::array<int64_t, 4> out{};
  text = core::trim(text);
  if (text.starts_with("v")) text.remove_prefix(1);
  auto parts = core::split(text, ".");
  for (size_t i = 0; i < 4 && i < parts.size(); ++i) {
    std::string_view p = core::trim(parts[i]);
    p = p.substr(0, p.find('-'));
    p = p.substr(0, p.find('+'));
    int64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) break;
    out[i] = v;
  }
  return out;
}

bool isNewer(std::string_view latest, std::string_view current) {
  if (latest.empty() || latest == current) return false;
  auto l = parseVersionLite(latest), c = parseVersionLite(current);
  for (size_t i = 0; i < 4; ++i) {
    if (l[i] != c[i]) return l[i] > c[i];
  }
  return false;
}

bool Updater::shouldUpdate(const LatestVersionResponse& latest) const {
  if (!latest.BuiltAt.empty() && !build_date_.empty() && build_date_ != "unknown") {
    auto theirs = core::parse_rfc3339(latest.BuiltAt);
    auto ours = core::parse_rfc3339(build_date_);
    if (theirs && ours) return *theirs > *ours;
  }
  return isNewer(latest.Version, current_version_);
}

core::Result<LatestVersionResponse> Updater::fetchLatest(const core::Context& ctx) const {
  // The API speaks HTTP also when the server is configured by its WebSocket URL.
  std::string base(core::trim(quelle_.serverURL()));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto colon = base.find("://"); colon != std::string::npos) {
    base = normalizedScheme(base.substr(0, colon)) + base.substr(colon);
  }
  core::HttpRequest req;
  req.url = base + "/api/v1/agents/latest-version?" +
            core::form_encode({{"os", std::string(hostOS())}, {"arch", std::string(hostArch())}});
  auto res = quelle_.httpClient().request(ctx, req);
  if (!res) return fail(wrap(res.error(), "fetch latest-version"));
  if (res->status != 200) {
    return fail("latest-version http " + std::to_string(res->status) + ": " + res->body.substr(0, 500));
  }
  LatestVersionResponse r;
  auto doc = core::parse_json(res->body);
  if (!doc) return fail(wrap(doc.error(), "decode latest-version"));
  auto st = readStringFields(*doc, {{"version", &r.Version},
                               {"builtAt", &r.BuiltAt},
                               {"commit", &r.Commit},
                               {"platform", &r.Platform},
                               {"url", &r.URL},
                               {"sha256", &r.SHA256},
                               {"trayUrl", &r.TrayURL},
                               {"traySha256", &r.TraySHA256}});
  if (!st) return fail(wrap(st.error(), "decode latest-version"));
  if (r.Version.empty() || r.URL.empty()) return fail("latest-version response leer");
  return r;
}

core::Result<bool> Updater::CheckAndApply(const core::Context& ctx) {
  auto latest = fetchLatest(ctx);
  if (!latest) return fail(latest.error());
  if (!shouldUpdate(*latest)) {
    logger::debug("updater: already on latest", {{"current", current_version_}, {"latest", latest->Version}});
    return false;
  }
  logger::info("updater: new version available", {{"current", current_version_},
                                                   {"currentBuiltAt", build_date_},
                                                   {"latest", latest->Version},
                                                   {"latestBuiltAt", latest->BuiltAt},
                                                   {"url", auth::RedactURL(latest->URL)}});
  if (auto st = applyUpdate(ctx, latest->Version, latest->URL, latest->SHA256, latest->TrayURL, latest->TraySHA256); !st) {
    return fail(st.error());
  }
  return true;
}

core::Result<Updater::UpdateOutcome> Updater::Update(const core::Context& ctx, std::string_view payload) {
  auto req = parseUpdateRequest(payload);
  if (!req) return fail(req.error());
  logger::info("update requested via command", {{"current", current_version_}, {"target", req->Version}, {"url", auth::RedactURL(req->URL)}});
  if (auto st = validateDownloadURL(quelle_.serverURL(), req->URL); !st) {
    logger::error(
        "updater: update-command abgelehnt — download-url stammt nicht aus dem Download-Bereich des konfigurierten "
        "servers",
        {{"url", auth::RedactURL(req->URL)}, {"server", auth::RedactURL(quelle_.serverURL())}, {"error", st.error()}});
    return UpdateOutcome{core::json{{"status", "rejected"}, {"error", st.error().text()}}, st.error()};
  }
  if (auto st = applyUpdate(ctx, req->Version, req->URL, req->Checksum, req->TrayURL, req->TrayChecksum); !st) {
    return UpdateOutcome{core::json{{"status", "failed"}, {"error", st.error().text()}}, st.error()};
  }
  neustartPlanen(zeiten.neustartVerzug, "updater: restarting process to activate new binary", {{"version", req->Version}});
  return UpdateOutcome{core::json{{"status", "applied"}, {"version", req->Version}, {"willRestart", true}}, std::nullopt};
}

}  // namespace tlx::updater

// Commands on repositories that the platform describes in each command: the report is the
// answer, success or not; the agent keeps nothing about these repositories.
#include <filesystem>
#include <optional>

#include "core/file.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "modules/backup/backup.h"
#include "modules/backup/restore.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;

std::string now_text(const core::Clock& clock) { return core::rfc3339_nano_local(clock.now()); }

std::string fail_text(const core::Status& st) { return st ? "" : st.error().text(); }

// The places where the key "id" appears in restic's snapshot JSON.
int count_ids(std::string_view out) {
  int n = 0;
  for (size_t p = out.find("\"id\":"); p != std::string_view::npos; p = out.find("\"id\":", p + 1)) ++n;
  return n;
}

void failed(core::ojson& report, const std::string& msg) {
  report["success"] = false;
  report["status"] = "failed";
  report["errorMsg"] = msg;
}

struct ReportRun {
  ResticOutput out;
  std::string text;  // the trimmed output, or "Keine Ausgabe"
};

// Runs a prepared restic for a report: a preparation error or a failing run fails the report;
// "endedAt" follows the run. Nothing when restic could not be prepared.
std::optional<ReportRun> run_for_report(BackupModule& m, const core::Clock& clock, core::ojson& report,
                                        const core::Result<ResticProcess>& proc) {
  if (!proc) {
    failed(report, proc.error().text());
    return std::nullopt;
  }
  ReportRun r{m.runResticStreaming(*proc, 0), ""};
  report["endedAt"] = now_text(clock);
  r.text = outputText(r.out.output);
  if (!r.out.status) failed(report, r.out.status.error().text());
  return r;
}

constexpr const char* kReadme =
    "Telvarinox Online-Backup \xE2\x80\x94 Container-Info\n"
    "==========================================\n"
    "\n"
    "Dieser Ordner enthaelt einen verschluesselten restic-Repository-Container von Telvarinox.\n"
    "Der Unterordner \"telvarinox-backup/\" ist das eigentliche Repository.\n"
    "\n"
    "\xE2\x80\xA2 Bitte im Unterordner \"telvarinox-backup/\" nichts aendern, verschieben oder loeschen:\n"
    "  das zerstoert alle Snapshots und macht das Backup unbrauchbar.\n"
    "\xE2\x80\xA2 Das Passwort zur Entschluesselung liegt nur auf dem Server der Plattform, nicht hier.\n"
    "\xE2\x80\xA2 Zum Wiederherstellen die Snapshots im Dashboard der Plattform unter \"Online-Backup\" auswaehlen.\n"
    "\n"
    "Der Ordner darf daneben fuer eigene Dateien genutzt werden: restic arbeitet nur innerhalb von\n"
    "\"telvarinox-backup/\".\n";

}  // namespace

void writeContainerReadme(const RepoConfig& repo) {
  if (repo.BackendType != "local" && repo.BackendType != "smb") return;
  auto url = resticURL(repo);
  if (!url) return;
  std::string parent = fs::path(*url).parent_path().string();
  if (parent.empty() || parent == ".") return;
  std::string file = core::join_path(parent, kReadmeName);
  std::error_code ec;
  if (fs::exists(file, ec) || fs::is_symlink(file, ec)) return;
  (void)core::write_file_atomic(file, kReadme, 0644);
}

core::Result<core::ojson> BackupModule::testRepoMulti(const core::Context& ctx, const RepoConfig& repo) {
  auto proc = resticCmdMulti(ctx, {"snapshots", "--no-lock", "--json"}, repo);
  if (!proc) return core::fail(proc.error());
  auto r = runResticStreaming(*proc, 0);
  if (r.status) {
    writeContainerReadme(repo);
    return core::ojson{{"success", true},
                       {"message", "Verbindung OK \xE2\x80\x94 " + std::to_string(count_ids(r.output)) + " Snapshots im Repo"},
                       {"output", truncateOutput(r.output, 500)}};
  }
  if (r.output.find("is not a repository") != std::string::npos ||
      r.output.find("unable to open") != std::string::npos) {
    auto init = resticCmdMulti(ctx, {"init"}, repo);
    if (!init) return core::fail(init.error());
    auto ir = runResticStreaming(*init, 0);
    if (!ir.status) {
      return core::ojson{{"success", false},
                         {"message", "Init fehlgeschlagen: " + fail_text(ir.status)},
                         {"output", truncateOutput(ir.output, 500)}};
    }
    writeContainerReadme(repo);
    return core::ojson{
        {"success", true}, {"message", "Repo neu initialisiert"}, {"output", truncateOutput(ir.output, 500)}};
  }
  return core::ojson{{"success", false},
                     {"message", "Verbindung fehlgeschlagen: " + fail_text(r.status)},
                     {"output", truncateOutput(r.output, 1000)}};
}

core::ojson BackupModule::runScheduleMulti(const core::Context& ctx, const ScheduleRunParams& p) {
  core::ojson report;
  report["runLogId"] = p.RunLogId;
  report["scheduleId"] = p.ScheduleId;
  report["repoId"] = p.Repo.RepoId;
  report["startedAt"] = now_text(*o_.clock);
  for (const auto& path : p.Paths) {
    if (auto st = checkPath("backup path", path); !st) {
      failed(report, st.error().text());
      return report;
    }
  }
  if (auto t = testRepoMulti(ctx, p.Repo); !t) {
    failed(report, t.error().text());
    return report;
  }
  std::string compression = p.Repo.Compression == "max" ? "max" : p.Repo.Compression == "off" ? "off" : "auto";
  std::vector<std::string> args{"backup", "--json", "--compression", compression};
  for (const auto& tag : core::split(p.Tags, ",")) {
    auto t = core::trim(tag);
    if (t.empty()) continue;
    args.push_back("--tag");
    args.emplace_back(t);
  }
  for (const auto& e : p.ExcludePatterns) {
    args.push_back("--exclude");
    args.push_back(e);
  }
  if (!p.Paths.empty()) {
    args.push_back("--");
    args.insert(args.end(), p.Paths.begin(), p.Paths.end());
  }
  auto proc = resticCmdMulti(ctx, args, p.Repo);
  if (!proc) {
    failed(report, proc.error().text());
    return report;
  }
  auto started = o_.clock->steady();
  auto r = runResticStreaming(*proc, p.RunLogId);
  report["endedAt"] = now_text(*o_.clock);
  report["durationSec"] = std::chrono::duration<double>(o_.clock->steady() - started).count();
  int code = resticExitCode(r.status ? nullptr : &r.status.error());
  auto summary = summarizeResticBackup(r.output);
  if (!r.status && code != 3) {
    failed(report, r.status.error().text());
    report["output"] = summary.Text;
    return report;
  }
  report["success"] = true;
  report["status"] = "completed";
  report["snapshotId"] = summary.SnapshotId;
  report["filesNew"] = summary.FilesNew;
  report["filesChanged"] = summary.FilesChanged;
  report["bytesAdded"] = summary.BytesAdded;
  report["output"] = summary.Text;
  if (code == 3) {
    report["errorMsg"] =
        "Hinweis: Einige Quelldateien konnten nicht gelesen werden (gesperrt oder keine Berechtigung). Backup ist "
        "trotzdem erstellt.";
  }
  if (p.RetainDaily > 0 || p.RetainWeekly > 0 || p.RetainMonthly > 0 || p.RetainYearly > 0) {
    std::vector<std::string> forget{"forget", "--prune"};
    for (auto [flag, n] : {std::pair{"--keep-daily", p.RetainDaily}, std::pair{"--keep-weekly", p.RetainWeekly},
                           std::pair{"--keep-monthly", p.RetainMonthly}, std::pair{"--keep-yearly", p.RetainYearly}}) {
      if (n <= 0) continue;
      forget.push_back(flag);
      forget.push_back(std::to_string(n));
    }
    if (auto fp = resticCmdMulti(ctx, forget, p.Repo)) {
      auto fr = runResticStreaming(*fp, 0);
      if (!fr.status) {
        logger::warn("backup: prune nach run fehlgeschlagen", {{"scheduleId", p.ScheduleId},
                                                                {"error", fr.status.error()},
                                                                {"output", truncateOutput(fr.output, 500)}});
      }
    }
  }
  auto snaps = listSnapshotsForRepo(ctx, p.Repo);
  report["snapshots"] = snaps ? *snaps : core::ojson();
  return report;
}

core::Result<core::ojson> BackupModule::listSnapshotsForRepo(const core::Context& ctx, const RepoConfig& repo) {
  auto proc = resticCmdMulti(ctx, {"snapshots", "--no-lock", "--json"}, repo);
  if (!proc) return core::fail(proc.error());
  // Only stdout is JSON; warnings on stderr must not spoil it.
  auto r = o_.run(proc->ctx, proc->spec);
  if (auto st = resticStatus(r); !st) {
    std::string combined = r ? std::string(core::trim(r->out + "\n" + r->err)) : "";
    return core::fail(core::wrap_as(st.error(), "snapshots failed: " + combined + " \xE2\x80\x94 " + st.error().text()));
  }
  core::ojson list = core::ojson::array();
  auto j = core::parse_ojson(core::trim(r->out));
  if (j && j->is_array()) {
    for (const auto& s : *j) {
      if (!s.is_object()) continue;
      core::ojson o;
      auto copy = [&](const char* from, const char* to) {
        auto it = s.find(from);
        o[to] = it == s.end() ? core::ojson() : *it;
      };
      copy("short_id", "snapshotId");
      copy("time", "snapshotTime");
      copy("hostname", "hostname");
      copy("paths", "paths");
      if (auto t = s.find("tags"); t != s.end() && t->is_array() && !t->empty()) {
        std::string tags;
        for (size_t i = 0; i < t->size(); ++i) {
          if (i > 0) tags += ",";
          if ((*t)[i].is_string()) tags += (*t)[i].get<std::string>();
        }
        o["tags"] = tags;
      }
      if (auto sum = s.find("summary"); sum != s.end() && sum->is_object()) {
        if (auto b = sum->find("total_bytes_processed"); b != sum->end() && b->is_number())
          o["sizeBytes"] = clampedCount(*b);
        if (auto f = sum->find("total_files_processed"); f != sum->end() && f->is_number())
          o["fileCount"] = clampedCount(*f);
      }
      list.push_back(std::move(o));
    }
  }
  return core::ojson{{"repoId", repo.RepoId}, {"snapshots", list}};
}

bool isInPlaceTarget(std::string_view target) {
  auto t = core::trim(target);
  return t.empty() || t == "/" || t == "\\";
}

std::string resolveRestoreTarget(std::string_view target) {
  if (!isInPlaceTarget(target)) return std::string(core::trim(target));
#ifdef _WIN32
  const char* drive = std::getenv("SystemDrive");
  return std::string(drive != nullptr && *drive != '\0' ? drive : "C:") + "\\";
#else
  return "/";
#endif
}

std::string relocationText(int64_t files) {
  if (files == 0)
    return "Keine Dateien zu verschieben \xE2\x80\x94 restic hat evtl. bereits vorhandene Files als identisch erkannt "
           "(skipped).";
  return "Wiederhergestellt auf " + resolveRestoreTarget("") + ": " + std::to_string(files) + " Dateien";
}

std::string relocationFailure(const core::Error& err, const std::string& folder) {
  return "Zurueckverschieben an Original-Pfade fehlgeschlagen: " + err.text() + ". Die Daten liegen noch unter " +
         folder + " \xE2\x80\x94 bitte manuell pruefen.";
}

std::string BackupModule::restoreBase() const { return o_.restore_dir.empty() ? defaultRestoreBase() : o_.restore_dir; }

core::Result<std::string> BackupModule::inPlaceFolder(int64_t runLogId) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(o_.clock->now().time_since_epoch()).count();
  return makeRestoreFolder(restoreBase(), "r" + std::to_string(runLogId) + "-" + std::to_string(secs));
}

core::ojson BackupModule::restoreSnapshotMulti(const core::Context& ctx, int64_t runLogId, const std::string& snapshot,
                                               const std::string& target, const RepoConfig& repo) {
  // restic, running as root, follows the symbolic links it finds below its target: a restore
  // to the snapshot's own paths goes into a private folder first.
  bool in_place = isInPlaceTarget(target);
  std::string folder = resolveRestoreTarget(target);
  std::optional<core::Error> no_folder;
  if (in_place) {
    if (auto f = inPlaceFolder(runLogId)) folder = *f;
    else no_folder = f.error();
  }
  core::ojson report;
  report["runLogId"] = runLogId;
  report["snapshotId"] = snapshot;
  report["target"] = folder;
  report["repoId"] = repo.RepoId;
  report["startedAt"] = now_text(*o_.clock);
  if (no_folder) {
    failed(report, "Wiederherstellungsordner konnte nicht angelegt werden: " + no_folder->text());
    return report;
  }
  auto discard = [&] {
    std::error_code ec;
    if (in_place) fs::remove_all(u8path(folder), ec);
  };
  if (auto st = checkPath("restore target", folder); !st) {
    failed(report, st.error().text());
    return report;
  }
  std::vector<std::string> args{"restore", "--target", folder};
  if (!snapshot.empty()) args.insert(args.end(), {"--", snapshot});
  auto run = run_for_report(*this, *o_.clock, report, resticCmdMulti(ctx, args, repo));
  if (!run) {
    discard();
    return report;
  }
  const std::string& text = run->text;
  if (!run->out.status) {
    discard();
    report["output"] = truncateOutput("Ziel-Pfad: " + folder + "\n\n" + text, 5000);
    return report;
  }
  std::string relocation;
  if (in_place) {
    if (auto moved = relocateRestored(ctx, folder, relocation); !moved) {
      failed(report, relocationFailure(moved.error(), folder));
      report["output"] = truncateOutput("Restic-Ziel (Temp): " + folder + "\n\n" + text + "\n\n" + relocation, 5000);
      return report;
    }
  }
  report["success"] = true;
  report["status"] = "completed";
  auto sum = parseResticRestoreSummary(text);
  if (sum.Restored > 0 || sum.Bytes > 0 || sum.Skipped > 0) {
    report["filesNew"] = sum.Restored;
    report["filesChanged"] = sum.Skipped;
    report["bytesAdded"] = sum.Bytes;
  }
  std::string head = in_place ? "Ziel-Pfad: Original (automatisch an die Snapshot-Pfade zurueckverschoben)"
                              : "Ziel-Pfad: " + folder;
  report["output"] = truncateOutput(head + "\n\n" + text + (in_place ? "\n\n" + relocation : ""), 5000);
  return report;
}

core::Status BackupModule::ensureTargetRepoInitialized(const core::Context& ctx, const RepoConfig& source,
                                                       const RepoConfig& target) {
  auto probe = resticCmdMulti(ctx, {"snapshots", "--no-lock", "--json"}, target);
  if (!probe) return core::fail(probe.error());
  if (runResticStreaming(*probe, 0).status) return {};
  auto init = copyCmd(ctx, {"init", "--copy-chunker-params"}, source, target);
  if (!init) return core::fail(init.error());
  auto r = runResticStreaming(*init, 0);
  if (!r.status) {
    return core::fail(core::wrap_as(r.status.error(), "restic init failed: " + r.status.error().text() + ": " +
                                                          std::string(core::trim(r.output))));
  }
  return {};
}

core::ojson BackupModule::copySnapshotMulti(const core::Context& ctx, const CopyParams& p) {
  core::ojson report;
  report["runLogId"] = p.RunLogId;
  report["snapshotId"] = p.SnapshotId;
  report["sourceRepoId"] = p.SourceRepo.RepoId;
  report["targetRepoId"] = p.TargetRepo.RepoId;
  report["startedAt"] = now_text(*o_.clock);
  if (auto st = ensureTargetRepoInitialized(ctx, p.SourceRepo, p.TargetRepo); !st) {
    failed(report, "Ziel-Repository konnte nicht initialisiert werden: " + st.error().text());
    return report;
  }
  std::vector<std::string> args{"copy", "--", p.SnapshotId};
  auto run = run_for_report(*this, *o_.clock, report, copyCmd(ctx, args, p.SourceRepo, p.TargetRepo));
  if (!run) return report;
  const std::string& text = run->text;
  if (!run->out.status) {
    report["output"] = truncateOutput(text, 5000);
    return report;
  }
  std::string note;
  if (p.DeleteSource) {
    std::vector<std::string> forget{"forget", "--prune", "--", p.SnapshotId};
    auto fp = resticCmdMulti(ctx, forget, p.SourceRepo);
    if (!fp) {
      note = "Hinweis: Quelle konnte nicht geloescht werden (forget fehlgeschlagen): " + fp.error().text();
    } else {
      auto fr = runResticStreaming(*fp, 0);
      note = fr.status ? "Quelle entfernt:\n" + std::string(core::trim(fr.output))
                       : "Hinweis: Quelle konnte nicht geloescht werden:\n" + std::string(core::trim(fr.output));
    }
  }
  report["success"] = true;
  report["status"] = "completed";
  report["output"] = truncateOutput(note.empty() ? text : text + "\n\n" + note, 5000);
  return report;
}

}  // namespace tlx::modules::backup

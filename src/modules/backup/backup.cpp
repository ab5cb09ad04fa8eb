#include "modules/backup/backup.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/file.h"
#include "core/quote.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "modules/backup/restore.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr auto kProgressEvery = std::chrono::seconds(2);
// restic removes its repository lock on SIGTERM; one that does not end in time is killed, well
// before the agent's own stop gives up waiting for its commands.
constexpr auto kKillGrace = std::chrono::seconds(2);
// Bound of the output kept of one run: a backup of millions of unreadable files must not fill
// the agent's memory. Summary lines are kept beyond it, the summary is built from them.
constexpr size_t kMaxCollected = 16 << 20;


std::string err_text(const core::Status& st) { return st ? "" : st.error().text(); }

// Arguments after "--" are never read as options: paths and snapshot ids from the platform
// could begin with "-".
void operands(std::vector<std::string>& args, const std::vector<std::string>& items) {
  if (items.empty()) return;
  args.push_back("--");
  args.insert(args.end(), items.begin(), items.end());
}

core::Status env_safe(const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) {
    // The value itself is a secret: only the variable's name goes into the text.
    if (v.find('\0') != std::string::npos) return core::fail(k + " contains a NUL byte");
  }
  return {};
}

}  // namespace

void to_json(core::ojson& j, const BackupJob& job) {
  j = core::ojson::object();
  j["id"] = job.ID;
  j["type"] = job.Type;
  j["status"] = job.Status;
  j["startedAt"] = core::rfc3339_nano_local(job.StartedAt);
  if (job.EndedAt) j["endedAt"] = core::rfc3339_nano_local(*job.EndedAt);
  j["output"] = job.Output;
  if (!job.Error.empty()) j["error"] = job.Error;
}

std::chrono::minutes parseCronInterval(std::string_view raw) {
  std::string t = core::to_lower(core::trim(raw));
  if (t == "@hourly") return std::chrono::hours(1);
  if (t == "@daily" || t == "@midnight") return std::chrono::hours(24);
  if (t == "@weekly") return std::chrono::hours(168);
  auto number = [&](char unit) -> int64_t {
    if (raw.empty() || raw.back() != unit || t.size() < 2 || t.back() != unit) return 0;
    std::string_view digits = std::string_view(t).substr(0, t.size() - 1);
    int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || v > 1000000) return 0;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  if (int64_t h = number('h'); h > 0) return std::chrono::hours(h);
  if (int64_t m = number('m'); m > 0) return std::chrono::minutes(m);
  return std::chrono::minutes(0);
}

namespace {
ResticProcess single_repo_cmd(const BackupConfig& c, const core::Context& ctx, std::vector<std::string> args) {
  ResticProcess p{ctx, {}};
  p.spec.argv.push_back(c.ResticBinary.empty() ? kDefaultResticBinary : c.ResticBinary);
  p.spec.argv.insert(p.spec.argv.end(), args.begin(), args.end());
  p.spec.env_add = {{"RESTIC_REPOSITORY", c.RepoPath}, {"RESTIC_PASSWORD", c.Password}};
  p.spec.kill_grace = kKillGrace;
  return p;
}
}  // namespace

BackupModule::BackupModule(Options o) : o_(std::move(o)) {
  status_.State = "stopped";
  status_.Message = "not installed";
  status_.Since = o_.clock->now();
}

BackupModule::~BackupModule() { stopLoop(); }

std::shared_ptr<BackupModule> New(Options o) { return std::make_shared<BackupModule>(std::move(o)); }

void BackupModule::setStatus(std::string state, std::string message) {
  status_.State = std::move(state);
  status_.Message = std::move(message);
  status_.Since = o_.clock->now();
}

module::ModuleStatus BackupModule::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

BackupConfig BackupModule::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

void BackupModule::SetProgressSender(std::shared_ptr<ProgressSender> sender) {
  std::lock_guard lk(mu_);
  progress_ = std::move(sender);
}

module::HealthResult BackupModule::HealthCheck(const core::Context&) { return {true, ""}; }

std::string BackupModule::tempDir() const {
  if (!o_.temp_dir.empty()) return o_.temp_dir;
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? "/tmp" : p.string();
}

void BackupModule::applyConfig(const module::ConfigTable& c) {
  if (!c.is_object()) return;
  auto text = [&](const char* key, std::string& field) {
    auto it = c.find(key);
    if (it != c.end() && it->is_string() && !it->get<std::string>().empty()) field = it->get<std::string>();
  };
  auto list = [&](const char* key, std::vector<std::string>& field) {
    auto it = c.find(key);
    if (it == c.end() || !it->is_array()) return;
    field.clear();
    for (const auto& e : *it)
      if (e.is_string()) field.push_back(e.get<std::string>());
  };
  auto count = [&](const char* key, int64_t& field) {
    int64_t v = field;
    if (auto it = c.find(key); it != c.end() && it->is_number() && readInt(c, key, v)) field = v;
  };
  text("repoPath", config_.RepoPath);
  text("password", config_.Password);
  list("paths", config_.Paths);
  list("exclude", config_.Exclude);
  count("retainDaily", config_.RetainDaily);
  count("retainWeekly", config_.RetainWeekly);
  count("retainMonthly", config_.RetainMonthly);
}

core::Status BackupModule::Install(const core::Context& ctx, const module::ConfigTable& config) {
  BackupConfig c;
  core::Context stop;
  {
    std::lock_guard lk(mu_);
    applyConfig(config);
    if (config_.ResticBinary.empty()) config_.ResticBinary = kDefaultResticBinary;
    c = config_;
    stop = stop_;
  }
  if (core::find_in_path(c.ResticBinary).empty()) {
    logger::warn("backup: restic not found in PATH, will need manual install", {{"binary", c.ResticBinary}});
  }
  if (!c.RepoPath.empty() && !c.Password.empty()) {
    // Outside the lock and bounded: the heartbeat asks Status, which must not wait for a
    // repository that does not answer. Stop ends the wait as well.
    auto init_ctx = core::with_timeout(ctx, o_.init_limit);
    auto on_stop = stop.on_cancel([init_ctx] { init_ctx.cancel(); });
    auto r = runResticStreaming(single_repo_cmd(c, init_ctx, {"init"}), 0);
    if (!r.status && r.output.find("already initialized") == std::string::npos)
      logger::warn("backup: repo init failed (may already exist)", {{"error", core::Error(r.status.error())}});
  }
  std::lock_guard lk(mu_);
  setStatus("stopped", "installed");
  logger::info("backup: installed");
  return {};
}

core::Status BackupModule::Configure(const core::Context&, const module::ConfigTable& config) {
  std::lock_guard lk(mu_);
  applyConfig(config);
  std::string paths;
  for (const auto& p : config_.Paths) paths += (paths.empty() ? "" : " ") + p;
  logger::info("backup: configured", {{"repoPath", redactRepository(config_.RepoPath)}, {"paths", "[" + paths + "]"}});
  return {};
}

core::Status BackupModule::Start(const core::Context& ctx) {
  core::Task old_task;
  std::optional<core::Context> old_ctx;
  {
    std::lock_guard lk(mu_);
    old_task = std::move(cron_task_);
    old_ctx = std::exchange(cron_ctx_, std::nullopt);
    if (!config_.Schedule.empty()) {
      cron_ctx_ = core::with_cancel(ctx);
      cron_task_ = core::Task("backup-cron", [this, c = *cron_ctx_] { cronLoop(c); });
      setStatus("running", "scheduled: " + config_.Schedule);
      logger::info("backup: cron scheduler started", {{"schedule", config_.Schedule}});
    } else {
      setStatus("running", "ready (no schedule)");
      logger::info("backup: module started (manual mode)");
    }
  }
  if (old_ctx) old_ctx->cancel();
  old_task.join();
  return {};
}

void BackupModule::stopLoop() {
  core::Task task;
  std::optional<core::Context> c;
  {
    std::lock_guard lk(mu_);
    task = std::move(cron_task_);
    c = std::exchange(cron_ctx_, std::nullopt);
  }
  if (c) c->cancel();
  // A scheduled run in progress ends with its context: restic is killed and reaped.
  task.join();
}

core::Status BackupModule::Stop(const core::Context&) {
  stopLoop();
  core::Context stopped;
  {
    std::lock_guard lk(mu_);
    stopped = std::exchange(stop_, core::Context());
    setStatus("stopped", "stopped");
  }
  stopped.cancel();
  return {};
}

core::Status BackupModule::Uninstall(const core::Context& ctx, bool) {
  (void)Stop(ctx);
  std::lock_guard lk(mu_);
  setStatus("stopped", "not installed");
  return {};
}

void BackupModule::cronLoop(const core::Context& ctx) {
  std::string schedule;
  {
    std::lock_guard lk(mu_);
    schedule = config_.Schedule;
  }
  auto interval = parseCronInterval(schedule);
  if (interval.count() == 0) {
    logger::warn("backup: invalid schedule, defaulting to daily", {{"schedule", schedule}});
    interval = std::chrono::hours(24);
  }
  core::SysTime next;
  {
    std::lock_guard lk(mu_);
    next = o_.clock->now() + interval;
    nextRun_ = next;
  }
  logger::info("backup: next run", {{"at", core::rfc3339_local(next)}, {"interval", interval}});
  while (o_.wait(ctx, interval)) {
    logger::info("backup: cron trigger \xE2\x80\x94 starting scheduled backup");
    auto job = runBackup(ctx);
    if (!job) {
      logger::error("backup: scheduled backup failed", {{"error", job.error()}});
    } else {
      logger::info("backup: scheduled backup completed", {{"result", job->ID + " " + job->Status}});
      auto c = config();
      if (c.RetainDaily > 0 || c.RetainWeekly > 0 || c.RetainMonthly > 0) (void)pruneRepo(ctx);
    }
    std::lock_guard lk(mu_);
    lastRun_ = o_.clock->now();
    nextRun_ = *lastRun_ + interval;
  }
}


ResticProcess BackupModule::resticCmd(const core::Context& ctx, std::vector<std::string> args) const {
  return single_repo_cmd(config(), ctx, std::move(args));
}

core::Result<std::string> BackupModule::ensureRestic(const core::Context& ctx) {
  return backup::ensureRestic(ctx, config().ResticBinary, o_.provision);
}

core::Result<ResticProcess> BackupModule::resticCmdMulti(const core::Context& ctx, std::vector<std::string> args,
                                                         const RepoConfig& repo) {
  auto url = resticURL(repo);
  if (!url) return core::fail(url.error());
  auto env = resticEnv(*url, repo);
  if (auto st = env_safe(env); !st) return core::fail(st.error());
  auto exe = ensureRestic(ctx);
  if (!exe) return core::fail(exe.error());
  ResticProcess p{ctx, {}};
  p.spec.argv.push_back(*exe);
  if (repo.NoEncryption) p.spec.argv.push_back("--insecure-no-password");
  p.spec.argv.insert(p.spec.argv.end(), args.begin(), args.end());
  p.spec.env_add = std::move(env);
  p.spec.kill_grace = kKillGrace;
  return p;
}

core::Result<ResticProcess> BackupModule::copyCmd(const core::Context& ctx, std::vector<std::string> args,
                                                  const RepoConfig& source, const RepoConfig& target) {
  auto src = resticURL(source);
  if (!src) return core::fail(core::wrap(src.error(), "source url"));
  auto dst = resticURL(target);
  if (!dst) return core::fail(core::wrap(dst.error(), "target url"));
  auto env = resticEnv(*dst, target);
  env["RESTIC_FROM_REPOSITORY"] = *src;
  if (!source.NoEncryption) env["RESTIC_FROM_PASSWORD"] = source.Password;
  if (auto st = env_safe(env); !st) return core::fail(st.error());
  auto exe = ensureRestic(ctx);
  if (!exe) return core::fail(exe.error());
  ResticProcess p{ctx, {}};
  p.spec.argv.push_back(*exe);
  if (target.NoEncryption) p.spec.argv.push_back("--insecure-no-password");
  if (source.NoEncryption) p.spec.argv.push_back("--from-insecure-no-password");
  p.spec.argv.insert(p.spec.argv.end(), args.begin(), args.end());
  p.spec.env_add = std::move(env);
  p.spec.kill_grace = kKillGrace;
  return p;
}

ResticOutput BackupModule::runResticStreaming(const ResticProcess& proc, int64_t runLogId) {
  ResticOutput res;
  bool cut = false;
  ProgressState progress;
  std::optional<steady::time_point> last_sent;

  auto emit = [&](bool forced) {
    if (runLogId == 0) return;
    std::shared_ptr<ProgressSender> sender;
    {
      std::lock_guard lk(mu_);
      sender = progress_;
    }
    if (!sender) return;
    auto now = o_.clock->steady();
    if (!forced && last_sent && now - *last_sent < kProgressEvery) return;
    if (auto st = sender->SendProgress(progress.message(runLogId)); !st) {
      logger::debug("backup: progress send failed", {{"error", st.error()}});
      return;
    }
    last_sent = now;
  };
  auto handle = [&](std::string_view raw) {
    std::string_view line = core::trim(raw);
    if (line.empty()) return;
    bool is_status = progress.update(line);
    if (res.output.size() + line.size() < kMaxCollected) {
      res.output.append(line).push_back('\n');
    } else if (line.find("\"summary\"") != std::string_view::npos) {
      res.output.append(line).push_back('\n');
    } else if (!cut) {
      cut = true;
      res.output.append("...[truncated]\n");
    }
    if (is_status) emit(false);
  };

  LineReader out, err;
  core::ProcessSpec spec = proc.spec;
  spec.capture = false;
  spec.on_line = nullptr;
  spec.on_data = [&](std::string_view chunk, bool is_stderr) { (is_stderr ? err : out).feed(chunk, handle); };
  auto r = o_.run(proc.ctx, spec);
  out.finish(handle);
  err.finish(handle);
  emit(true);
  res.status = resticStatus(r);
  return res;
}

core::Status BackupModule::initRepo(const core::Context& ctx) {
  auto r = runResticStreaming(resticCmd(ctx, {"init"}), 0);
  if (r.status || r.output.find("already initialized") != std::string::npos) return {};
  return core::fail(core::wrap_as(r.status.error(), "init: " + r.output + " \xE2\x80\x94 " + r.status.error().text()));
}

core::Result<BackupJob> BackupModule::runBackup(const core::Context& ctx, int64_t runLogId) {
  auto c = config();
  BackupJob job;
  auto now = o_.clock->now();
  job.ID = "backup-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  job.Status = "running";
  job.StartedAt = now;
  {
    std::lock_guard lk(mu_);
    jobs_[job.ID] = job;
  }
  std::vector<std::string> args{"backup", "--json"};
  for (const auto& e : c.Exclude) {
    args.push_back("--exclude");
    args.push_back(e);
  }
  core::Status paths_ok;
  for (const auto& p : c.Paths)
    if (auto st = checkPath("backup path", p); !st && paths_ok) paths_ok = st;
  ResticOutput r;
  if (!paths_ok) {
    r.status = paths_ok;
  } else {
    operands(args, c.Paths);
    r = runResticStreaming(resticCmd(ctx, args), runLogId);
  }
  job.EndedAt = o_.clock->now();
  job.Output = jobOutput(r.output);
  job.Status = r.status ? "completed" : "failed";
  if (!r.status) job.Error = r.status.error().text();
  {
    std::lock_guard lk(mu_);
    finishJob(job);
  }
  if (!r.status) return core::fail(core::wrap(r.status.error(), "backup failed"));
  logger::info("backup: completed", {{"output", truncateOutput(job.Output, 2000)}});
  return job;
}

core::Result<core::ojson> BackupModule::runRestore(const core::Context& ctx, std::string snapshot, std::string target) {
  if (snapshot.empty()) snapshot = "latest";
  if (target.empty()) {
    // Only a repository in a folder has a folder to restore into beside it; a URL joined as a
    // path would be a folder in the working directory, named with the URL's password.
    std::string repo = config().RepoPath;
    if (repo.starts_with("local:")) repo.erase(0, 6);
    if (!u8path(repo).is_absolute())
      return core::fail("restore failed: target required, the repository " + core::quote(redactRepository(repo)) +
                        " is not a local folder");
    target = core::join_path(repo, "restore");
  }
  if (auto st = checkPath("restore target", target); !st) return core::fail(st.error());
  bool in_place = isInPlaceTarget(target);
  std::string folder = target;
  if (in_place) {
    auto f = inPlaceFolder(0);
    if (!f) return core::fail(core::wrap(f.error(), "restore failed"));
    folder = *f;
  }
  std::vector<std::string> args{"restore", "--target", folder};
  operands(args, {snapshot});
  auto r = runResticStreaming(resticCmd(ctx, args), 0);
  if (!r.status) {
    std::error_code ec;
    if (in_place) fs::remove_all(u8path(folder), ec);
    return core::fail(core::wrap_as(r.status.error(), "restore failed: " + r.output + " \xE2\x80\x94 " + err_text(r.status)));
  }
  if (std::string text; in_place) {
    if (auto st = relocateRestored(ctx, folder, text); !st)
      return core::fail(core::wrap_as(st.error(), "restore failed: " + relocationFailure(st.error(), folder)));
  }
  core::ojson out;
  out["status"] = "restored";
  out["target"] = target;
  out["snapshot"] = snapshot;
  return out;
}

core::Result<core::ojson> BackupModule::listSnapshots(const core::Context& ctx) {
  auto r = o_.run(ctx, resticCmd(ctx, {"snapshots", "--json"}).spec);
  if (auto st = resticStatus(r); !st) return core::fail(core::wrap(st.error(), "snapshots"));
  auto j = core::parse_ojson(core::trim(r->out));
  return j ? *j : core::ojson();
}

core::Result<core::ojson> BackupModule::checkRepo(const core::Context& ctx) {
  auto r = runResticStreaming(resticCmd(ctx, {"check"}), 0);
  if (!r.status) return core::fail(core::wrap(r.status.error(), "check: " + truncateOutput(outputText(r.output), 2000)));
  return core::ojson{{"status", "ok"}, {"output", r.output}};
}

core::Result<core::ojson> BackupModule::pruneRepo(const core::Context& ctx) {
  auto c = config();
  auto r = runResticStreaming(resticCmd(ctx, {"forget", "--prune", "--keep-daily", std::to_string(c.RetainDaily),
                                              "--keep-weekly", std::to_string(c.RetainWeekly), "--keep-monthly",
                                              std::to_string(c.RetainMonthly)}),
                              0);
  if (!r.status)
    return core::fail(core::wrap_as(r.status.error(), "prune: " + r.output + " \xE2\x80\x94 " + err_text(r.status)));
  return core::ojson{{"status", "pruned"}, {"output", r.output}};
}

core::Result<core::ojson> BackupModule::setSchedule(const core::Context& ctx, const std::string& params) {
  std::string schedule;
  if (auto j = core::parse_json(params); j && j->is_object()) {
    if (auto it = j->find("schedule"); it != j->end() && it->is_string()) schedule = it->get<std::string>();
  }
  if (schedule.empty()) return core::fail("schedule is required (e.g. @daily, @hourly, 6h, 30m)");
  {
    std::lock_guard lk(mu_);
    config_.Schedule = schedule;
  }
  (void)Stop(ctx);
  auto st = Start(ctx);
  if (!st) return core::fail(st.error());
  return core::ojson{{"status", "applied"}, {"schedule", schedule}};
}

core::ojson BackupModule::scheduleInfo() const {
  std::lock_guard lk(mu_);
  auto t = [](const core::MaybeTime& m) { return m ? core::rfc3339_nano_local(*m) : std::string(core::kZeroTimeText); };
  core::ojson out;
  out["schedule"] = config_.Schedule;
  out["lastRun"] = t(lastRun_);
  out["nextRun"] = t(nextRun_);
  out["retain"] = core::ojson{
      {"daily", config_.RetainDaily}, {"weekly", config_.RetainWeekly}, {"monthly", config_.RetainMonthly}};
  return out;
}

std::string jobOutput(std::string_view output) {
  std::string kept, summaries;
  for (const auto& raw : core::split(output, "\n")) {
    std::string_view line = raw;
    if (line.empty() || line.starts_with(R"({"message_type":"status")")) continue;
    if (line.starts_with('{') && line.find(R"("message_type":"summary")") != std::string_view::npos) {
      summaries.append(line).push_back('\n');
      continue;
    }
    if (kept.size() <= kMaxJobOutput) kept.append(line).push_back('\n');
  }
  size_t room = kMaxJobOutput > summaries.size() ? kMaxJobOutput - summaries.size() : 0;
  if (kept.size() > room) kept = truncateOutput(kept, room) + "\n";
  return kept + summaries;
}

void BackupModule::finishJob(BackupJob job) {
  jobs_[job.ID] = std::move(job);
  auto finished = std::count_if(jobs_.begin(), jobs_.end(), [](const auto& e) { return e.second.Status != "running"; });
  for (; finished > static_cast<std::ptrdiff_t>(kMaxFinishedJobs); --finished) {
    auto oldest = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->second.Status == "running") continue;
      if (oldest == jobs_.end() || *it->second.EndedAt < *oldest->second.EndedAt) oldest = it;
    }
    jobs_.erase(oldest);
  }
}

core::ojson BackupModule::jobs() const {
  std::lock_guard lk(mu_);
  core::json out = core::json::object();  // a table: sorted keys
  for (const auto& [id, job] : jobs_) out[id] = core::ojson(job);
  return core::ojson(out);
}

namespace {

// Parameters that must be there and be a JSON object (null reads as an empty one).
core::Result<core::json> params_object(const std::string& raw) {
  if (raw.empty()) return core::fail("no parameters");
  auto j = core::parse_json(raw);
  if (!j) return core::fail(j.error());
  if (j->is_null()) return core::json::object();
  if (!j->is_object()) return core::fail(std::string("expected a JSON object, got ") + j->type_name());
  return *j;
}

core::Status decode(const core::json& j, ScheduleRunParams& p) {
  for (auto st : {readInt(j, "runLogId", p.RunLogId), readInt(j, "scheduleId", p.ScheduleId),
                  readString(j, "scheduleName", p.ScheduleName), readStrings(j, "paths", p.Paths),
                  readStrings(j, "excludePatterns", p.ExcludePatterns), readString(j, "tags", p.Tags),
                  readInt(j, "retainDaily", p.RetainDaily), readInt(j, "retainWeekly", p.RetainWeekly),
                  readInt(j, "retainMonthly", p.RetainMonthly), readInt(j, "retainYearly", p.RetainYearly)}) {
    if (!st) return st;
  }
  if (auto it = j.find("repo"); it != j.end()) {
    if (auto st = from_json(*it, p.Repo); !st) return core::fail(core::wrap(st.error(), "repo"));
  }
  return {};
}

core::Status decode(const core::json& j, RestoreParams& p) {
  for (auto st : {readInt(j, "runLogId", p.RunLogId), readString(j, "snapshotId", p.SnapshotId),
                  readString(j, "target", p.Target)}) {
    if (!st) return st;
  }
  if (auto it = j.find("repo"); it != j.end()) {
    if (auto st = from_json(*it, p.Repo); !st) return core::fail(core::wrap(st.error(), "repo"));
  }
  return {};
}

core::Status decode(const core::json& j, CopyParams& p) {
  for (auto st : {readInt(j, "runLogId", p.RunLogId), readString(j, "snapshotId", p.SnapshotId),
                  readBool(j, "deleteSource", p.DeleteSource)}) {
    if (!st) return st;
  }
  if (auto it = j.find("sourceRepo"); it != j.end()) {
    if (auto st = from_json(*it, p.SourceRepo); !st) return core::fail(core::wrap(st.error(), "sourceRepo"));
  }
  if (auto it = j.find("targetRepo"); it != j.end()) {
    if (auto st = from_json(*it, p.TargetRepo); !st) return core::fail(core::wrap(st.error(), "targetRepo"));
  }
  return {};
}

template <class P>
core::Result<P> decode_params(const std::string& raw, const char* what) {
  auto j = params_object(raw);
  if (!j) return core::fail(core::wrap(j.error(), what));
  P p;
  if (auto st = decode(*j, p); !st) return core::fail(core::wrap(st.error(), what));
  return p;
}

core::Result<RepoConfig> decode_repo(const std::string& raw) {
  auto j = params_object(raw);
  RepoConfig r;
  if (j) {
    if (auto st = from_json(*j, r); st) return r;
    else return core::fail(core::wrap(st.error(), "invalid repo config"));
  }
  return core::fail(core::wrap(j.error(), "invalid repo config"));
}

}  // namespace

core::Result<core::ojson> BackupModule::HandleCommand(const core::Context& ctx, const module::Command& cmd) {
  const std::string& name = cmd.Name;
  if (name == "backup.run") {
    // An optional run log id of the platform's, for progress messages.
    int64_t runLogId = 0;
    if (auto j = core::parse_json(cmd.Params); j && j->is_object()) (void)readInt(*j, "runLogId", runLogId);
    auto job = runBackup(ctx, runLogId);
    if (!job) return core::fail(job.error());
    return core::ojson(*job);
  }
  if (name == "backup.jobs") return jobs();
  if (name == "backup.check") return checkRepo(ctx);
  if (name == "backup.prune") return pruneRepo(ctx);
  if (name == "backup.restore") {
    std::string snapshot, target;
    if (auto j = core::parse_json(cmd.Params); j && j->is_object()) {
      (void)readString(*j, "snapshotId", snapshot);
      (void)readString(*j, "target", target);
    }
    return runRestore(ctx, snapshot, target);
  }
  if (name == "backup.snapshots") return listSnapshots(ctx);
  if (name == "backup.set-schedule") return setSchedule(ctx, cmd.Params);
  if (name == "backup.schedule-info") return scheduleInfo();
  if (name == "backup.fs-browse") {
    std::string path;
    if (!cmd.Params.empty()) {
      auto j = core::parse_json(cmd.Params);
      if (!j) return core::fail(core::wrap(j.error(), "invalid fs-browse params"));
      if (!j->is_null() && !j->is_object())
        return core::fail(core::Error(std::string("invalid fs-browse params: expected a JSON object, got ") + j->type_name()));
      if (j->is_object()) {
        if (auto st = readString(*j, "path", path); !st) return core::fail(core::wrap(st.error(), "invalid fs-browse params"));
      }
    }
    auto r = fsBrowse(path);
    if (!r) return core::fail(r.error());
    return core::ojson(*r);
  }
  if (name == "backup.self-test") return selfTest(ctx);
  if (name == "backup.test-repo" || name == "backup.list-snapshots-for-repo") {
    auto repo = decode_repo(cmd.Params);
    if (!repo) return core::fail(repo.error());
    return name == "backup.test-repo" ? testRepoMulti(ctx, *repo) : listSnapshotsForRepo(ctx, *repo);
  }
  if (name == "backup.run-schedule") {
    auto p = decode_params<ScheduleRunParams>(cmd.Params, "invalid schedule params");
    if (!p) return core::fail(p.error());
    return runScheduleMulti(ctx, *p);
  }
  if (name == "backup.restore-snapshot") {
    auto p = decode_params<RestoreParams>(cmd.Params, "invalid restore params");
    if (!p) return core::fail(p.error());
    return restoreSnapshotMulti(ctx, p->RunLogId, p->SnapshotId, p->Target, p->Repo);
  }
  if (name == "backup.copy-snapshot") {
    auto p = decode_params<CopyParams>(cmd.Params, "invalid copy params");
    if (!p) return core::fail(p.error());
    // Without one restic copies every snapshot, and forget then removes none.
    if (core::trim(p->SnapshotId).empty()) return core::fail("invalid copy params: snapshotId is required");
    return copySnapshotMulti(ctx, *p);
  }
  return core::fail("unknown command: " + name);
}

}  // namespace tlx::modules::backup

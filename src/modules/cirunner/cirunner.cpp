#include "modules/cirunner/cirunner.h"

#include <algorithm>
#include <filesystem>

#include "core/file.h"
#include "core/process.h"
#include "core/quote.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "core/tree.h"
#include "core/u8path.h"
#include "logger/logger.h"
#include "modules/cirunner/cirunner_system.h"
#include "platform/sysinfo.h"

namespace tlx::modules::cirunner {

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr int64_t kDefaultTimeoutS = 600;
// Run folders hold what steps leave (checkouts, deploy tokens): closed to other users.
constexpr mode_t kRunDirMode = 0700;
// A deadline far enough for any build and short enough for the clock's arithmetic.
constexpr int64_t kMaxTimeoutS = 30LL * 24 * 3600;

// One output stream, bounded: the start and the end are kept, the middle is counted.
class HeadTail {
 public:
  void append(std::string_view data) {
    total_ += data.size();
    if (head_.size() < kOutputKeep) {
      size_t take = std::min(kOutputKeep - head_.size(), data.size());
      head_.append(data.substr(0, take));
      data.remove_prefix(take);
    }
    tail_.append(data);
    if (tail_.size() > 2 * kOutputKeep) tail_.erase(0, tail_.size() - kOutputKeep);
  }
  std::string text() {
    if (tail_.size() > kOutputKeep) tail_.erase(0, tail_.size() - kOutputKeep);
    size_t cut = total_ - head_.size() - tail_.size();
    if (cut == 0) return head_ + tail_;
    return head_ + "\n[... " + std::to_string(cut) + " bytes cut ...]\n" + tail_;
  }

 private:
  std::string head_, tail_;
  size_t total_ = 0;
};

std::string text_param(const core::json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The command as the log shows it: trimmed, cut to its first 100 bytes.
std::string log_command(const std::string& command) {
  std::string c(core::trim(command));
  if (c.size() > 100) c = c.substr(0, 100) + "...";
  return c;
}

}  // namespace

void to_json(core::ojson& j, const RunExecution& r) {
  j = core::ojson{{"runId", r.RunId}, {"status", r.Status}, {"startedAt", core::rfc3339_nano_utc(r.StartedAt)}};
  if (r.EndedAt) j["endedAt"] = core::rfc3339_nano_utc(*r.EndedAt);
  j["output"] = r.Output;
}

void to_json(core::ojson& j, const StepResult& r) {
  j = core::ojson{{"runId", r.RunId},   {"stepName", r.StepName}, {"exitCode", r.ExitCode},
                  {"stdout", r.Stdout}, {"stderr", r.Stderr},     {"durationMs", r.Duration}};
  if (!r.Error.empty()) j["error"] = r.Error;
}

CIRunnerModule::CIRunnerModule(const core::Clock& clock) : clock_(clock) {
  std::lock_guard lk(mu_);
  setStatus("stopped", "not installed");
}

CIRunnerModule::~CIRunnerModule() {
  std::lock_guard lk(mu_);
  for (auto& [id, run] : running_) run.ctx.cancel();
}

std::shared_ptr<CIRunnerModule> New(const core::Clock& clock) { return std::make_shared<CIRunnerModule>(clock); }

void CIRunnerModule::setStatus(std::string state, std::string message) {
  status_ = {std::move(state), std::move(message), clock_.now(), core::json::object()};
}

void CIRunnerModule::applyConfig(const module::ConfigTable& config) {
  if (!config.is_object()) return;
  auto text = [&](const char* key, std::string& field) {
    if (auto v = text_param(config, key); !v.empty()) field = v;
  };
  text("workDir", config_.WorkDir);
  text("shell", config_.Shell);
  if (auto it = config.find("maxParallel"); it != config.end() && it->is_number()) {
    double n = it->get<double>();
    if (n >= 1 && n <= 1e6) config_.MaxParallel = static_cast<int>(n);
  }
  if (auto it = config.find("labels"); it != config.end() && it->is_array()) {
    config_.Labels.clear();
    for (const auto& l : *it)
      if (l.is_string()) config_.Labels.push_back(l.get<std::string>());
  }
}

CIRunnerConfig CIRunnerModule::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

core::Status CIRunnerModule::Configure(const core::Context&, const module::ConfigTable& config) {
  std::lock_guard lk(mu_);
  applyConfig(config);
  return {};
}

core::Status CIRunnerModule::Install(const core::Context&, const module::ConfigTable& config) {
  std::lock_guard lk(mu_);
  applyConfig(config);
  (void)core::make_dirs(config_.WorkDir, kRunDirMode);
  setStatus("stopped", "installed");
  logger::info("cirunner: installed", {{"workDir", config_.WorkDir}});
  return {};
}

core::Status CIRunnerModule::Start(const core::Context&) {
  std::lock_guard lk(mu_);
  setStatus("running", "ready (max " + std::to_string(config_.MaxParallel) + " parallel)");
  std::string labels;
  for (const auto& l : config_.Labels) labels += (labels.empty() ? "" : ",") + l;
  logger::info("cirunner: started", {{"labels", "[" + labels + "]"}, {"maxParallel", config_.MaxParallel}});
  return {};
}

core::Status CIRunnerModule::Stop(const core::Context&) {
  std::lock_guard lk(mu_);
  for (auto& [id, run] : running_) run.ctx.cancel();
  running_.clear();
  setStatus("stopped", "stopped");
  return {};
}

core::Status CIRunnerModule::Uninstall(const core::Context& ctx, bool keep_data) {
  (void)Stop(ctx);
  std::lock_guard lk(mu_);
  if (!keep_data) {
    if (auto st = core::remove_tree(config_.WorkDir); !st)
      logger::warn("cirunner: work directory not removed", {{"error", st.error()}});
  }
  setStatus("stopped", "not installed");
  return {};
}

module::ModuleStatus CIRunnerModule::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

module::HealthResult CIRunnerModule::HealthCheck(const core::Context&) {
  std::lock_guard lk(mu_);
  return {status_.State == "running", status_.Message};
}

core::Result<std::string> CIRunnerModule::stepDir(const std::string& base, const std::string& run_id,
                                                  const std::string& work_dir) {
  // The platform names the folder; one that is not absolute lies below the run's folder.
  fs::path wd = core::u8path(work_dir);
  if (work_dir.empty() || wd.is_relative()) {
    if (auto st = checkRunFolderName(run_id); !st) return core::fail(st.error());
  }
  fs::path run_dir = core::u8path(base) / "runs" / core::u8path(run_id);
  fs::path dir = work_dir.empty() ? run_dir : run_dir / wd;
  fs::path norm = dir.lexically_normal();
  if (!norm.has_filename() && norm.has_relative_path()) norm = norm.parent_path();
  std::string out = core::u8text(norm);
  // Only what is made here gets the runner's mode; a folder the platform names keeps its own.
  (void)core::make_dirs(out, kRunDirMode);
  return out;
}

core::Result<StepResult> CIRunnerModule::executeStep(const core::Context& ctx, const std::string& run_id,
                                                     const std::string& step, const std::string& command,
                                                     const std::string& work_dir,
                                                     const std::map<std::string, std::string>& env,
                                                     int64_t timeout_s) {
  if (command.empty()) return core::fail("command is required");
  CIRunnerConfig cfg = config();
  auto dir = stepDir(cfg.WorkDir, run_id, work_dir);
  if (!dir) return core::fail(dir.error());

  int64_t secs = timeout_s > 0 ? std::min(timeout_s, kMaxTimeoutS) : kDefaultTimeoutS;
  auto step_ctx = core::with_timeout(ctx, std::chrono::seconds(secs));
  core::Context run_ctx;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(run_id);
    if (it == running_.end() || it->second.rec.Status != "running") {
      Run r{{run_id, "running", clock_.now(), std::nullopt, ""}, core::Context()};
      it = running_.insert_or_assign(run_id, std::move(r)).first;
    }
    run_ctx = it->second.ctx;
  }
  auto on_run_cancel = run_ctx.on_cancel([step_ctx] { step_ctx.cancel(); });

  core::ProcessSpec proc;
  if (cfg.Shell == "powershell") {
    proc.argv = {"powershell", "-NoProfile", "-Command", command};
  } else if (cfg.Shell == "sh") {
    proc.argv = {"sh", "-c", command};
  } else {
    proc.argv = {"bash", "-c", command};
  }
  // The agent's own key is no business of a build step.
  proc.clear_env = true;
  for (auto& [k, v] : agentEnvironment()) {
    if (!sameEnvName(k, "AGENT_API_KEY")) setEnv(proc.env_add, k, std::move(v));
  }
  for (const auto& [k, v] : env) setEnv(proc.env_add, k, v);
  setEnv(proc.env_add, "CI", "true");
  setEnv(proc.env_add, "TELVARINOX_CI", "true");
  proc.cwd = *dir;
  // What a step writes (a deploy token, a key) is for the account that runs the agent alone.
  proc.umask = 077;
  proc.capture = false;
  HeadTail out, err;
  proc.on_data = [&](std::string_view chunk, bool is_stderr) { (is_stderr ? err : out).append(chunk); };

  logger::info("cirunner: executing step", {{"runId", run_id}, {"step", step}});
  // The command text may carry a token (an Authorization header, a password): never above Debug.
  logger::debug("cirunner: step command", {{"runId", run_id}, {"step", step}, {"command", log_command(command)}});
  auto started = steady::now();
  auto res = core::run_process(step_ctx, proc);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started);

  StepResult r{run_id, step, -1, outputText(out.text()), outputText(err.text()), took.count(), ""};
  if (res) {
    r.ExitCode = res->term_signal != 0 ? -1 : res->exit_code;
  } else if (run_ctx.done() || (ctx.done() && !step_ctx.err().has_value())) {
    r.Error = "step cancelled";
  } else if (auto e = step_ctx.err(); e && core::is(*e, core::ErrorKind::deadline_exceeded)) {
    r.Error = "step timed out after " + std::to_string(secs) + "s";
  } else if (ctx.done()) {
    r.Error = "step cancelled";
  } else {
    r.Error = res.error().text();
  }
  if (r.ExitCode != 0) {
    logger::warn("cirunner: step failed",
                 {{"runId", run_id}, {"step", step}, {"exitCode", r.ExitCode}, {"duration", took}});
  } else {
    logger::info("cirunner: step completed", {{"runId", run_id}, {"step", step}, {"duration", took}});
  }
  step_ctx.cancel();
  return r;
}

core::Result<core::ojson> CIRunnerModule::cancelRun(const std::string& run_id) {
  std::lock_guard lk(mu_);
  auto it = running_.find(run_id);
  if (it == running_.end()) return core::fail("run " + run_id + " not found");
  it->second.ctx.cancel();
  it->second.rec.Status = "cancelled";
  it->second.rec.EndedAt = clock_.now();
  return core::ojson{{"status", "cancelled"}, {"runId", run_id}};
}

std::vector<RunExecution> CIRunnerModule::listRuns() const {
  std::lock_guard lk(mu_);
  std::vector<RunExecution> out;
  for (const auto& [id, run] : running_) out.push_back(run.rec);
  return out;
}

core::Result<core::ojson> CIRunnerModule::HandleCommand(const core::Context& ctx, const module::Command& cmd) {
  std::string state;
  CIRunnerConfig cfg;
  {
    std::lock_guard lk(mu_);
    state = status_.State;
    cfg = config_;
  }
  if (state != "running") {
    logger::warn("cirunner: Befehl abgelehnt, Modul ist nicht gestartet", {{"command", cmd.Name}, {"state", state}});
    return core::fail("cirunner ist auf diesem Agent nicht aktiviert (Zustand " + core::quote(state) +
                      ") \xE2\x80\x94 Befehl " + core::quote(cmd.Name) + " abgelehnt");
  }
  core::json p = core::json::object();
  if (!cmd.Params.empty()) {
    if (auto parsed = core::parse_json(cmd.Params); parsed && parsed->is_object()) p = std::move(*parsed);
  }

  if (cmd.Name == "cirunner.info") {
    return core::ojson{{"labels", cfg.Labels},     {"maxParallel", cfg.MaxParallel},
                       {"workDir", cfg.WorkDir},   {"shell", cfg.Shell},
                       {"os", platform::HostOS()}, {"arch", platform::HostArch()}};
  }
  if (cmd.Name == "cirunner.list-runs") {
    core::ojson list = core::ojson::array();
    for (const auto& r : listRuns()) list.push_back(r);
    return list;
  }
  if (cmd.Name == "cirunner.cancel-run") return cancelRun(text_param(p, "runId"));
  if (cmd.Name == "cirunner.execute-step") {
    std::map<std::string, std::string> env;
    if (auto it = p.find("env"); it != p.end() && it->is_object()) {
      for (const auto& [k, v] : it->items())
        if (v.is_string()) env[k] = v.get<std::string>();
    }
    int64_t timeout = 0;
    if (auto it = p.find("timeout"); it != p.end() && it->is_number()) {
      double t = it->get<double>();
      timeout = t > 0 ? std::max<int64_t>(1, static_cast<int64_t>(std::min(t, static_cast<double>(kMaxTimeoutS)))) : 0;
    }
    auto r = executeStep(ctx, text_param(p, "runId"), text_param(p, "stepName"), text_param(p, "command"),
                         text_param(p, "workDir"), env, timeout);
    if (!r) return core::fail(r.error());
    return core::ojson(*r);
  }
  return core::fail("unknown command: " + cmd.Name);
}

}  // namespace tlx::modules::cirunner

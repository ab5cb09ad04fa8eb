#pragma once
// Runs the platform's pipeline steps as shell commands on this host, one command per step.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "module/module.h"

namespace tlx::modules::cirunner {

#ifdef _WIN32
inline constexpr const char* kDefaultShell = "powershell";
#else
inline constexpr const char* kDefaultShell = "sh";
#endif

// What is kept of each output stream: its first and its last kOutputKeep bytes; what lies between
// is replaced by a line that says how many bytes were cut.
inline constexpr size_t kOutputKeep = 256 << 10;

struct CIRunnerConfig {
  std::string WorkDir = "/var/lib/telvarinox-ci";  // "workDir"
  int MaxParallel = 2;                             // "maxParallel"
  std::vector<std::string> Labels;                 // "labels"
  std::string Shell = kDefaultShell;               // "shell"
};

struct RunExecution {
  std::string RunId;                      // "runId"
  std::string Status;                     // "status": "running" or "cancelled"
  core::SysTime StartedAt{};              // "startedAt"
  std::optional<core::SysTime> EndedAt;   // "endedAt", left out when unset
  std::string Output;                     // "output": always empty
};
void to_json(core::ojson& j, const RunExecution& r);

struct StepResult {
  std::string RunId;      // "runId"
  std::string StepName;   // "stepName"
  int ExitCode = 0;       // "exitCode"
  std::string Stdout;     // "stdout"
  std::string Stderr;     // "stderr"
  int64_t Duration = 0;   // "durationMs"
  std::string Error;      // "error": why the step did not run to its end; left out when empty
};
void to_json(core::ojson& j, const StepResult& r);

class CIRunnerModule : public module::Module, public module::ActivationGuarded {
 public:
  explicit CIRunnerModule(const core::Clock& clock = core::system_clock());
  ~CIRunnerModule() override;

  core::Status Configure(const core::Context& ctx, const module::ConfigTable& config) override;
  core::Result<core::ojson> HandleCommand(const core::Context& ctx, const module::Command& cmd) override;
  module::HealthResult HealthCheck(const core::Context& ctx) override;
  core::Status Install(const core::Context& ctx, const module::ConfigTable& config) override;
  std::string Name() const override { return "cirunner"; }
  module::Requirements Requirements() const override { return {}; }
  core::Status Start(const core::Context& ctx) override;
  module::ModuleStatus Status() const override;
  core::Status Stop(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx, bool keep_data) override;
  std::string Version() const override { return "1.0.0"; }
  bool RequiresExplicitActivation() const override { return true; }

  CIRunnerConfig config() const;

  core::Result<StepResult> executeStep(const core::Context& ctx, const std::string& run_id, const std::string& step,
                                       const std::string& command, const std::string& work_dir,
                                       const std::map<std::string, std::string>& env, int64_t timeout_s);
  core::Result<core::ojson> cancelRun(const std::string& run_id);
  std::vector<RunExecution> listRuns() const;

 private:
  struct Run {
    RunExecution rec;
    core::Context ctx;  // cancelling it ends every step of the run that is in progress
  };

  void applyConfig(const module::ConfigTable& config);  // caller holds mu_
  void setStatus(std::string state, std::string message);  // caller holds mu_
  static core::Result<std::string> stepDir(const std::string& base, const std::string& run_id,
                                           const std::string& work_dir);

  const core::Clock& clock_;
  mutable std::mutex mu_;  // guards everything below; never held while a step runs
  module::ModuleStatus status_;
  CIRunnerConfig config_;
  std::map<std::string, Run> running_;
};

std::shared_ptr<CIRunnerModule> New(const core::Clock& clock = core::system_clock());

}  // namespace tlx::modules::cirunner

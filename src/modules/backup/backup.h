#pragma once
// The backup module: one repository of its own on an interval schedule, and the platform's
// commands on repositories it describes in each command. restic does the work.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/task.h"
#include "core/timefmt.h"
#include "module/module.h"
#include "modules/backup/provision.h"
#include "modules/backup/restic.h"

namespace tlx::modules::backup {

#ifdef _WIN32
inline constexpr const char* kDefaultResticBinary = "restic.exe";
#else
inline constexpr const char* kDefaultResticBinary = "restic";
#endif

struct BackupConfig {
  std::string ResticBinary;
  std::string RepoPath;
  std::string Password;
  std::vector<std::string> Paths;
  std::vector<std::string> Exclude;
  std::string Schedule;
  int64_t RetainDaily = 7;
  int64_t RetainWeekly = 4;
  int64_t RetainMonthly = 6;
};

struct BackupJob {
  std::string ID;
  std::string Type = "backup";
  std::string Status;
  core::SysTime StartedAt{};
  core::MaybeTime EndedAt;
  std::string Output;
  std::string Error;
};
void to_json(core::ojson& j, const BackupJob& job);

// Where "progress" messages leave; wired to the platform link by the program.
class ProgressSender {
 public:
  virtual ~ProgressSender() = default;
  virtual core::Status SendProgress(const core::json& data) = 0;
};

// The interval of a schedule text; zero when it is not one.
std::chrono::minutes parseCronInterval(std::string_view text);

struct FsEntry {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;
  bool Hidden = false;
};
struct FsBrowseResult {
  std::string Path;
  std::string Parent;
  std::vector<FsEntry> Entries;
  std::string OS;
};
void to_json(core::ojson& j, const FsEntry& e);
void to_json(core::ojson& j, const FsBrowseResult& r);

// The drives of fs-browse. Linux: mount points of real file systems from a mounts table
// (/proc/self/mounts format). Windows: every drive root from A:\ to Z:\ that answers.
std::vector<FsEntry> listMountPoints(std::string_view mounts);
std::vector<FsEntry> listWindowsDrives();
core::Result<std::vector<FsEntry>> readDirSafe(const std::string& folder);
// Empty at the root (Windows: at a drive root, "C:\" or "C:").
std::string computeParent(const std::string& path);

// A new folder below base (prefix-XXXXXX) that only this account can enter: a fixed name in a
// temporary folder could be planted by any user.
core::Result<std::string> makePrivateTempDir(const std::string& base, const std::string& prefix);
// Where restic puts its copy of the absolute path original when it restores below target: the
// path below it as it is, a Windows drive as a folder named by its letter (C:\x: target\C\x).
std::string restoredPath(const std::string& target, const std::string& original);
// A path as restic names it inside a snapshot, which its --include patterns are matched against:
// the path itself; Windows: slashes, the drive as the first folder (C:\x becomes /C/x).
std::string snapshotPath(const std::string& path);

struct ScheduleRunParams {
  int64_t RunLogId = 0;
  int64_t ScheduleId = 0;
  std::string ScheduleName;
  std::vector<std::string> Paths;
  std::vector<std::string> ExcludePatterns;
  std::string Tags;
  int64_t RetainDaily = 0, RetainWeekly = 0, RetainMonthly = 0, RetainYearly = 0;
  RepoConfig Repo;
};
struct RestoreParams {
  int64_t RunLogId = 0;
  std::string SnapshotId;
  std::string Target;
  RepoConfig Repo;
};
struct CopyParams {
  int64_t RunLogId = 0;
  std::string SnapshotId;
  RepoConfig SourceRepo;
  RepoConfig TargetRepo;
  bool DeleteSource = false;
};

inline constexpr const char* kReadmeName = "TELVARINOX-BACKUP-README.txt";
void writeContainerReadme(const RepoConfig& repo);
std::string resolveRestoreTarget(std::string_view target);
// Empty, "/" or "\\": the snapshot's own paths.
bool isInPlaceTarget(std::string_view target);
// The texts of a restore to the snapshot's own paths: the files moved, or why they were not.
std::string relocationText(int64_t files);
std::string relocationFailure(const core::Error& err, const std::string& folder);

struct Options {
  const core::Clock* clock = &core::system_clock();
  Runner run = core::run_process;
  // Waits for the schedule; returns false when the context ended first.
  std::function<bool(const core::Context&, std::chrono::steady_clock::duration)> wait =
      [](const core::Context& ctx, std::chrono::steady_clock::duration d) { return ctx.wait_for(d); };
  ProvisionOptions provision{};
  std::string temp_dir{};                          // empty: the system's
  std::string mounts_file = "/proc/self/mounts";  // the drive list of fs-browse
  std::string restore_dir{};                       // private restore folders; empty: defaultRestoreBase()
  // Install's repository initialisation gives up after this.
  std::chrono::steady_clock::duration init_limit = std::chrono::minutes(2);
};

// "backup.jobs" keeps every running job and the newest finished ones, each with a bounded
// output: a schedule every 30 minutes must not fill the agent's memory over the months.
inline constexpr size_t kMaxFinishedJobs = 50;
inline constexpr size_t kMaxJobOutput = 64 << 10;
// The output a job keeps: restic's lines without its status lines (they went out as
// progress), cut to kMaxJobOutput, and the summary line always.
std::string jobOutput(std::string_view output);

class BackupModule : public module::Module {
 public:
  explicit BackupModule(Options o = {});
  ~BackupModule() override;

  core::Status Configure(const core::Context& ctx, const module::ConfigTable& config) override;
  core::Result<core::ojson> HandleCommand(const core::Context& ctx, const module::Command& cmd) override;
  module::HealthResult HealthCheck(const core::Context& ctx) override;
  core::Status Install(const core::Context& ctx, const module::ConfigTable& config) override;
  std::string Name() const override { return "backup"; }
  module::Requirements Requirements() const override { return {}; }
  core::Status Start(const core::Context& ctx) override;
  module::ModuleStatus Status() const override;
  core::Status Stop(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx, bool keep_data) override;
  std::string Version() const override { return "1.0.0"; }

  void SetProgressSender(std::shared_ptr<ProgressSender> sender);
  BackupConfig config() const;

  // restic runs: the own repository, platform-described ones, copies between two.
  ResticProcess resticCmd(const core::Context& ctx, std::vector<std::string> args) const;
  core::Result<ResticProcess> resticCmdMulti(const core::Context& ctx, std::vector<std::string> args,
                                             const RepoConfig& repo);
  core::Result<ResticProcess> copyCmd(const core::Context& ctx, std::vector<std::string> args,
                                      const RepoConfig& source, const RepoConfig& target);
  // Progress goes out while restic runs when runLogId is not 0.
  ResticOutput runResticStreaming(const ResticProcess& proc, int64_t runLogId);
  core::Result<std::string> ensureRestic(const core::Context& ctx);

  // The own repository.
  core::Status initRepo(const core::Context& ctx);
  // With a run log id, progress goes out while restic runs.
  core::Result<BackupJob> runBackup(const core::Context& ctx, int64_t runLogId = 0);
  core::Result<core::ojson> runRestore(const core::Context& ctx, std::string snapshot, std::string target);
  core::Result<core::ojson> listSnapshots(const core::Context& ctx);
  core::Result<core::ojson> checkRepo(const core::Context& ctx);
  core::Result<core::ojson> pruneRepo(const core::Context& ctx);

  // Platform-described repositories.
  core::ojson runScheduleMulti(const core::Context& ctx, const ScheduleRunParams& p);
  core::Result<core::ojson> testRepoMulti(const core::Context& ctx, const RepoConfig& repo);
  core::Result<core::ojson> listSnapshotsForRepo(const core::Context& ctx, const RepoConfig& repo);
  core::ojson restoreSnapshotMulti(const core::Context& ctx, int64_t runLogId, const std::string& snapshot,
                                   const std::string& target, const RepoConfig& repo);
  core::ojson copySnapshotMulti(const core::Context& ctx, const CopyParams& p);
  core::Status ensureTargetRepoInitialized(const core::Context& ctx, const RepoConfig& source,
                                           const RepoConfig& target);

  core::Result<core::ojson> selfTest(const core::Context& ctx);
  core::Result<FsBrowseResult> fsBrowse(const std::string& path);

 private:
  void applyConfig(const module::ConfigTable& config);
  void setStatus(std::string state, std::string message);
  void cronLoop(const core::Context& ctx);
  // Ends the schedule loop; joins it outside the lock.
  void stopLoop();
  std::string tempDir() const;
  core::Result<core::ojson> setSchedule(const core::Context& ctx, const std::string& params);
  // Records a finished job and drops the oldest finished ones beyond the bound; under mu_.
  void finishJob(BackupJob job);
  std::string restoreBase() const;
  // A private folder for a restore to the snapshot's own paths (restic's target).
  core::Result<std::string> inPlaceFolder(int64_t runLogId) const;
  core::ojson scheduleInfo() const;
  core::ojson jobs() const;

  Options o_;
  mutable std::mutex mu_;  // status_, config_, jobs_, the loop, lastRun_, nextRun_, progress_, stop_
  module::ModuleStatus status_;
  BackupConfig config_;
  std::map<std::string, BackupJob> jobs_;
  std::optional<core::Context> cron_ctx_;
  core::Task cron_task_;
  core::MaybeTime lastRun_, nextRun_;
  std::shared_ptr<ProgressSender> progress_;
  core::Context stop_;  // cancelled by Stop: ends an Install's wait for its repository
};

std::shared_ptr<BackupModule> New(Options o = {});

}  // namespace tlx::modules::backup

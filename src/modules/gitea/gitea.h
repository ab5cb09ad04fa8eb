#pragma once
// A private Gitea server on the host: download of a pinned release, its app.ini, the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/process.h"
#include "core/task.h"
#include "module/module.h"

namespace tlx::modules::gitea {

inline constexpr const char* kGiteaVersion = "1.22.6";
inline constexpr const char* kGiteaDownloadBase = "https://dl.gitea.com";

struct GiteaConfig {
  int Port = 3000;                    // "port"
  std::string DataDir = "/var/lib/gitea";  // "dataDir"
  std::string BinaryPath;             // "binaryPath": not settable through the configuration map
  std::string BaseURL;                // "baseUrl"
  std::string AdminUser;              // "adminUser"
  std::string AdminEmail;             // "adminEmail"
  std::string DBType = "sqlite3";     // "dbType"
};

// One published release file and the digest it must have.
struct GiteaRelease {
  std::string name;    // gitea-<version>-<os>-<arch>[.exe]
  std::string sha256;  // lower-case hex; built in, never taken from the download host
};

// Runs one of the system's account tools (useradd).
using ToolRunner = std::function<core::Result<core::ProcessResult>(const core::Context&, const core::ProcessSpec&)>;

struct Options {
  std::string base_url = kGiteaDownloadBase;  // a mirror for tests and air-gapped sites
  std::string sha256_override{};              // tests: the digest of the stand-in executable
  std::string admin_email = "admin@localhost";  // the administrator's address when the command gives none
  std::chrono::milliseconds download_timeout{std::chrono::minutes(15)};
  // Each run of Gitea's own command line and each call of its API for an administrator.
  std::chrono::milliseconds admin_timeout{std::chrono::minutes(2)};
  // An agent running as root: Gitea refuses root, so it runs as this account, which is made
  // (useradd) when it is missing. Tests name one that exists and fake the runner, so that no
  // account is ever added to the machine.
  std::string service_user = "gitea";
  ToolRunner run_tool = core::run_process;
};

// The account Gitea runs as.
struct ServiceAccount {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
// As root: the account of Options::service_user, made when it is missing. None when Gitea runs
// as the agent itself (an agent that is not root).
core::Result<std::optional<ServiceAccount>> serviceAccount(const core::Context& ctx, const Options& opts,
                                                           const std::string& home);
// Hands a folder or file the module made to the account; a link is changed itself, never what
// it points to.
core::Status handOver(const std::string& path, const ServiceAccount& account);
// Hands over a folder that root owns, when it is a folder and not a link; false when it is not.
bool handOverRootFolder(const std::string& dir, const ServiceAccount& account);

core::Result<GiteaRelease> giteaRelease(std::string_view os, std::string_view arch);

class GiteaModule : public module::Module {
 public:
  explicit GiteaModule(Options opts = {}, const core::Clock& clock = core::system_clock());
  ~GiteaModule() override;

  core::Status Configure(const core::Context& ctx, const module::ConfigTable& config) override;
  core::Result<core::ojson> HandleCommand(const core::Context& ctx, const module::Command& cmd) override;
  module::HealthResult HealthCheck(const core::Context& ctx) override;
  core::Status Install(const core::Context& ctx, const module::ConfigTable& config) override;
  std::string Name() const override { return "gitea"; }
  module::Requirements Requirements() const override { return {}; }
  core::Status Start(const core::Context& ctx) override;
  module::ModuleStatus Status() const override;
  core::Status Stop(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx, bool keep_data) override;
  std::string Version() const override { return kGiteaVersion; }

  GiteaConfig config() const;
  std::string appIniPath() const;

 private:
  void applyConfig(const module::ConfigTable& config);        // caller holds mu_
  void setStatus(std::string state, std::string message);     // caller holds mu_
  core::Status downloadBinary(const core::Context& ctx, const std::string& target);
  core::Status writeAppIni();                                 // caller holds mu_
  core::Result<core::ojson> createAdmin(const core::Context& ctx, const core::json& params);
  core::Status setAdminPassword(const core::Context& ctx, const std::string& api, const std::string& user,
                                const std::string& initial, const std::string& password);
  core::ProcessSpec giteaProcess(const GiteaConfig& cfg, std::vector<std::string> args) const;  // caller holds mu_
  void watch(core::Context proc_ctx, uint64_t generation, core::ProcessSpec proc);
  void stopProcess();

  const Options opts_;
  const core::Clock& clock_;
  // Install and Uninstall take turns; neither holds mu_ while it waits for the network.
  std::mutex installMu_;
  // Guards what follows; held only for short reads and changes, never across a download or a
  // process, so that Status always answers at once.
  mutable std::mutex mu_;
  module::ModuleStatus status_;
  GiteaConfig config_;
  std::optional<ServiceAccount> account_;
  std::optional<core::Context> installCtx_;  // cancelling it ends the download in progress
  std::optional<core::Context> procCtx_;     // cancelling it ends the Gitea process
  std::string apiBase_;                      // where the running process's API answers
  core::Task watcher_;
  uint64_t generation_ = 0;  // which process the watcher's status change belongs to
};

std::shared_ptr<GiteaModule> New(Options opts = {}, const core::Clock& clock = core::system_clock());

}  // namespace tlx::modules::gitea

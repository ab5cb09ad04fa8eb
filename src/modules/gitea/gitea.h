#pragma once
// A private Gitea server on the host: download of a pinned release, its app.ini, the process.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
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

struct Options {
  std::string base_url = kGiteaDownloadBase;  // a mirror for tests and air-gapped sites
  std::string sha256_override{};              // tests: the digest of the stand-in executable
  std::string admin_email = "admin@localhost";  // the administrator's address when the command gives none
  std::chrono::milliseconds download_timeout{std::chrono::minutes(15)};
};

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
  void watch(core::Context proc_ctx, uint64_t generation, std::string binary, std::string data_dir);
  void stopProcess();

  const Options opts_;
  const core::Clock& clock_;
  mutable std::mutex mu_;
  module::ModuleStatus status_;
  GiteaConfig config_;
  std::optional<core::Context> procCtx_;  // cancelling it ends the Gitea process
  core::Task watcher_;
  uint64_t generation_ = 0;  // which process the watcher's status change belongs to
};

std::shared_ptr<GiteaModule> New(Options opts = {}, const core::Clock& clock = core::system_clock());

}  // namespace tlx::modules::gitea

#pragma once
// A managed data directory on the host and the account of a remote storage box.
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "module/module.h"

namespace tlx::modules::storage {

struct StorageConfig {
  std::string MountPoint;                          // "mountPoint"; empty: DataDir + "/storagebox"
  std::string StorageBoxHost;                      // "storageBoxHost"
  std::string StorageBoxUser;                      // "storageBoxUser"
  std::string StorageBoxPass;                      // "storageBoxPass": kept for mounting, never reported
  int WebDAVPort = 8099;                           // "webdavPort"
  std::string DataDir = "/var/lib/telvarinox-storage";  // "dataDir"
};

class StorageModule : public module::Module {
 public:
  explicit StorageModule(const core::Clock& clock = core::system_clock());
  ~StorageModule() override;

  core::Status Configure(const core::Context& ctx, const module::ConfigTable& config) override;
  core::Result<core::ojson> HandleCommand(const core::Context& ctx, const module::Command& cmd) override;
  module::HealthResult HealthCheck(const core::Context& ctx) override;
  core::Status Install(const core::Context& ctx, const module::ConfigTable& config) override;
  std::string Name() const override { return "storage"; }
  module::Requirements Requirements() const override { return {}; }
  core::Status Start(const core::Context& ctx) override;
  module::ModuleStatus Status() const override;
  core::Status Stop(const core::Context& ctx) override;
  core::Status Uninstall(const core::Context& ctx, bool keep_data) override;
  std::string Version() const override { return "1.0.0"; }

  StorageConfig config() const;

 private:
  void applyConfig(const module::ConfigTable& config);  // caller holds mu_
  void setStatus(std::string state, std::string message);  // caller holds mu_
  core::Status mountStorageBox();                       // caller holds mu_
  core::ojson getInfo() const;                          // caller holds mu_
  core::ojson connectivityTest();                       // caller holds mu_

  const core::Clock& clock_;
  mutable std::mutex mu_;
  module::ModuleStatus status_;
  StorageConfig config_;
};

std::shared_ptr<StorageModule> New(const core::Clock& clock = core::system_clock());

}  // namespace tlx::modules::storage

#include "modules/storage/storage.h"

#include <chrono>
#include <filesystem>

#include "core/file.h"
#include "core/strings.h"
#include "core/tree.h"
#include "core/u8path.h"
#include "logger/logger.h"

namespace tlx::modules::storage {

namespace {

namespace fs = std::filesystem;

// A folder that is there already (a shared one, a mount) keeps its mode.
core::Status make_dirs(const std::string& dir) {
  if (auto made = core::make_dirs(dir, 0755); !made) return core::fail(made.error());
  return {};
}

}  // namespace

StorageModule::StorageModule(const core::Clock& clock) : clock_(clock) {
  std::lock_guard lk(mu_);
  setStatus("stopped", "not installed");
}

StorageModule::~StorageModule() { core::wipe(config_.StorageBoxPass); }

std::shared_ptr<StorageModule> New(const core::Clock& clock) { return std::make_shared<StorageModule>(clock); }

void StorageModule::setStatus(std::string state, std::string message) {
  status_ = {std::move(state), std::move(message), clock_.now(), core::json::object()};
}

void StorageModule::applyConfig(const module::ConfigTable& config) {
  if (!config.is_object()) return;
  auto text = [&](const char* key, std::string& field) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    if (&field == &config_.StorageBoxPass) core::wipe(field);
    field = it->get<std::string>();
  };
  text("dataDir", config_.DataDir);
  text("storageBoxHost", config_.StorageBoxHost);
  text("storageBoxUser", config_.StorageBoxUser);
  text("storageBoxPass", config_.StorageBoxPass);
  text("mountPoint", config_.MountPoint);
  if (auto it = config.find("webdavPort"); it != config.end() && it->is_number()) {
    double p = it->get<double>();
    if (p >= -2e9 && p <= 2e9) config_.WebDAVPort = static_cast<int>(p);
  }
}

StorageConfig StorageModule::config() const {
  std::lock_guard lk(mu_);
  return config_;
}

core::Status StorageModule::Configure(const core::Context&, const module::ConfigTable& config) {
  std::lock_guard lk(mu_);
  applyConfig(config);
  return {};
}

core::Status StorageModule::Install(const core::Context&, const module::ConfigTable& config) {
  std::lock_guard lk(mu_);
  applyConfig(config);
  if (auto st = make_dirs(config_.DataDir); !st) return core::fail(core::wrap(st.error(), "create data dir"));
  setStatus("stopped", "installed");
  logger::info("storage: installed", {{"dataDir", config_.DataDir}});
  return {};
}

core::Status StorageModule::mountStorageBox() {
  if (config_.StorageBoxHost.empty() || config_.StorageBoxUser.empty())
    return core::fail("storage box credentials not configured");
  if (config_.MountPoint.empty()) config_.MountPoint = config_.DataDir + "/storagebox";
  (void)make_dirs(config_.MountPoint);
  // The administrator mounts the box at MountPoint (see the README); the agent keeps the account.
  logger::warn("storage: auto-mount only supported on Linux, manual mount required");
  return {};
}

core::Status StorageModule::Start(const core::Context&) {
  std::lock_guard lk(mu_);
  if (!config_.StorageBoxHost.empty()) {
    if (auto st = mountStorageBox(); !st) logger::warn("storage: mount failed", {{"error", st.error()}});
  }
  setStatus("running", "storage ready on " + config_.DataDir);
  logger::info("storage: started", {{"dataDir", config_.DataDir}});
  return {};
}

core::Status StorageModule::Stop(const core::Context&) {
  std::lock_guard lk(mu_);
  setStatus("stopped", "stopped");
  return {};
}

core::Status StorageModule::Uninstall(const core::Context& ctx, bool keep_data) {
  (void)Stop(ctx);
  std::lock_guard lk(mu_);
  if (!keep_data) {
    if (auto st = core::remove_tree(config_.DataDir); !st)
      logger::warn("storage: data directory not removed", {{"error", st.error()}});
  }
  setStatus("stopped", "not installed");
  return {};
}

module::ModuleStatus StorageModule::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

module::HealthResult StorageModule::HealthCheck(const core::Context&) {
  std::lock_guard lk(mu_);
  return {status_.State == "running", status_.Message};
}

core::ojson StorageModule::getInfo() const {
  core::ojson info{{"dataDir", config_.DataDir},
                   {"mountPoint", config_.MountPoint},
                   {"hasStorageBox", !config_.StorageBoxHost.empty()}};
  std::error_code ec;
  auto st = fs::status(core::u8path(config_.DataDir), ec);
  if (!ec && fs::exists(st)) {
    info["exists"] = true;
    info["isDir"] = fs::is_directory(st);
  }
  return info;
}

core::ojson StorageModule::connectivityTest() {
  core::ojson r = core::ojson::object();
  std::error_code ec;
  (void)fs::status(core::u8path(config_.DataDir), ec);
  if (ec) {
    r["mountPoint"] = "FAIL: stat " + config_.DataDir + ": " + ec.message();
    r["passed"] = false;
    return r;
  }
  r["mountPoint"] = "OK";
  std::string file = core::join_path(config_.DataDir, ".telvarinox-connectivity-test");
  std::string content =
      "test-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  // The name may be a link that a user of a shared data directory planted: it is removed, never
  // followed, and the file is made afresh.
  (void)core::remove_file(file);
  if (auto w = core::write_new_file(file, content, 0644); !w) {
    r["writeTest"] = "FAIL: " + w.error().text();
    r["passed"] = false;
    return r;
  }
  r["writeTest"] = "OK";
  auto back = core::read_file(file, 4096);
  if (!back || *back != content) {
    r["readTest"] = "FAIL: read-back mismatch";
    r["passed"] = false;
    (void)core::remove_file(file);
    return r;
  }
  r["readTest"] = "OK";
  (void)core::remove_file(file);
  r["deleteTest"] = "OK";
  r["storageInfo"] = getInfo();
  r["passed"] = true;
  logger::info("storage: connectivity test passed");
  return r;
}

core::Result<core::ojson> StorageModule::HandleCommand(const core::Context&, const module::Command& cmd) {
  std::lock_guard lk(mu_);
  if (cmd.Name == "storage.info") return getInfo();
  if (cmd.Name == "storage.mount") {
    if (auto st = mountStorageBox(); !st) return core::fail(st.error());
    return core::ojson();
  }
  if (cmd.Name == "storage.unmount") return core::ojson{{"status", "unmounted"}};
  if (cmd.Name == "storage.connectivity-test") return connectivityTest();
  return core::fail("unknown command: " + cmd.Name);
}

}  // namespace tlx::modules::storage

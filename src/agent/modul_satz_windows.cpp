#include "agent/backup_verdrahtung.h"
#include "agent/berichte.h"
#include "agent/docker_verdrahtung.h"
#include "agent/monitoring_verdrahtung.h"
#include "agent/modul_satz.h"
#include "core/clock.h"
#include "core/file.h"
#include "modules/docker/docker.h"
#include "modules/stub/stub.h"
#include "modules/system_updates/system_updates.h"
#include "version/version.h"

namespace tlx::agent {

namespace {

constexpr const char* kNichtVerfuegbar = "not available on this system";

// A module whose Windows side does not exist yet: registered so that the platform gets a plain
// answer to each of its commands instead of "unknown module".
class NichtVerfuegbar : public module::Module {
 public:
  explicit NichtVerfuegbar(std::string name) : name_(std::move(name)) {}
  core::Status Configure(const core::Context&, const module::ConfigTable&) override { return fehler(); }
  core::Result<core::ojson> HandleCommand(const core::Context&, const module::Command& cmd) override {
    return core::fail(name_ + " " + cmd.Name + ": " + kNichtVerfuegbar);
  }
  module::HealthResult HealthCheck(const core::Context&) override { return {false, kNichtVerfuegbar}; }
  core::Status Install(const core::Context&, const module::ConfigTable&) override { return fehler(); }
  std::string Name() const override { return name_; }
  module::Requirements Requirements() const override { return {}; }
  core::Status Start(const core::Context&) override { return fehler(); }
  module::ModuleStatus Status() const override { return {"disabled", kNichtVerfuegbar, seit_, core::json::object()}; }
  core::Status Stop(const core::Context&) override { return {}; }
  core::Status Uninstall(const core::Context&, bool) override { return {}; }
  std::string Version() const override { return version::Version; }

 private:
  core::Status fehler() const { return core::fail(name_ + ": " + kNichtVerfuegbar); }

  std::string name_;
  core::SysTime seit_ = core::system_clock().now();
};

class WindowsModule : public ModulSatz {
 public:
  explicit WindowsModule(const std::string& agent_dir) : agent_dir_(agent_dir) {}

  void Registrieren(module::Registry& registry) override {
    registry.Register(modules::stub::New());
    monitoring_ = modules::monitoring::New(MonitoringOptionen(agent_dir_));
    registry.Register(monitoring_);
    // Docker needs only the engine's named pipe from the platform layer.
    docker_ = modules::docker::New();
    registry.Register(docker_);
    modules::system_updates::Optionen sysupd;
    sysupd.zustandPfad = core::join_path(agent_dir_, "os-update-state.json");
    system_updates_ = modules::system_updates::New(sysupd);
    registry.Register(system_updates_);
    backup_ = modules::backup::New(BackupOptionen());
    registry.Register(backup_);
    for (const char* name : {"storage", "cirunner", "gitea"}) {
      registry.Register(std::make_shared<NichtVerfuegbar>(name));
    }
  }

  void Verdrahten(const std::shared_ptr<connection::Client>& client, const std::shared_ptr<auth::Authenticator>& authn,
                  const std::string& server_url) override {
    BackupVerdrahten(*backup_, client);
    MonitoringVerdrahten(*monitoring_, client);
    DockerVerdrahten(*docker_, client, authn, server_url);
    // Reports go out only while connected; the pending result is resent on connect.
    system_updates_->SetSendFunc(NurVerbundenSenden(client, "system-updates"));
  }

  void Wiederverbunden() override {
    docker_->Wiederverbunden();
    system_updates_->Wiederverbunden();
  }

 private:
  std::string agent_dir_;
  std::shared_ptr<modules::monitoring::MonitoringModule> monitoring_;
  std::shared_ptr<modules::backup::BackupModule> backup_;
  std::shared_ptr<modules::docker::DockerModule> docker_;
  std::shared_ptr<modules::system_updates::SystemUpdatesModule> system_updates_;
};

}  // namespace

std::shared_ptr<ModulSatz> SystemModule(const std::string& agent_dir) {
  return std::make_shared<WindowsModule>(agent_dir);
}

}  // namespace tlx::agent

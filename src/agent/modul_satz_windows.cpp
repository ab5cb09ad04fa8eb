#include "agent/backup_verdrahtung.h"
#include "agent/berichte.h"
#include "agent/docker_verdrahtung.h"
#include "agent/gitea_optionen.h"
#include "agent/monitoring_verdrahtung.h"
#include "agent/modul_satz.h"
#include "core/clock.h"
#include "core/file.h"
#include "modules/cirunner/cirunner.h"
#include "modules/docker/docker.h"
#include "modules/gitea/gitea.h"
#include "modules/storage/storage.h"
#include "modules/stub/stub.h"
#include "modules/system_updates/system_updates.h"
#include "version/version.h"

namespace tlx::agent {

namespace {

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
    registry.Register(modules::storage::New());
    registry.Register(modules::cirunner::New());
    registry.Register(modules::gitea::New(GiteaOptionen()));
    backup_ = modules::backup::New(BackupOptionen());
    registry.Register(backup_);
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

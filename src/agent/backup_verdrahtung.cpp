#include "agent/backup_verdrahtung.h"

#include <cstdlib>

namespace tlx::agent {

namespace {

// Weak: the client owns the registry that owns the module.
class backupProgressAdapter : public modules::backup::ProgressSender {
 public:
  explicit backupProgressAdapter(std::weak_ptr<connection::Client> client) : client_(std::move(client)) {}
  core::Status SendProgress(const core::json& data) override {
    auto c = client_.lock();
    if (!c || !c->IsConnected()) return {};
    return c->Send(connection::Message{"progress", "", "", "", core::ojson(data)});
  }

 private:
  std::weak_ptr<connection::Client> client_;
};

}  // namespace

modules::backup::Options BackupOptionen() {
  modules::backup::Options o;
  if (const char* url = std::getenv("AGENT_RESTIC_DOWNLOAD_URL"); url != nullptr && *url != '\0')
    o.provision.base_url = url;
#ifdef TLX_RESTIC_TEST_DIGEST
  // Development builds only: end-to-end tests serve an archive of a restic built here.
  if (const char* d = std::getenv("AGENT_RESTIC_TEST_SHA256"); d != nullptr && *d != '\0')
    o.provision.sha256_override = d;
#endif
  return o;
}

void BackupVerdrahten(modules::backup::BackupModule& backup, const std::shared_ptr<connection::Client>& client) {
  backup.SetProgressSender(std::make_shared<backupProgressAdapter>(client));
}

}  // namespace tlx::agent

#pragma once
// The backup module on the platform link: its progress messages, and its download settings.
#include <memory>

#include "connection/client.h"
#include "modules/backup/backup.h"

namespace tlx::agent {

// The restic download mirror of AGENT_RESTIC_DOWNLOAD_URL; the digests stay built in.
modules::backup::Options BackupOptionen();
// Progress messages go out only while the link stands.
void BackupVerdrahten(modules::backup::BackupModule& backup, const std::shared_ptr<connection::Client>& client);

}  // namespace tlx::agent

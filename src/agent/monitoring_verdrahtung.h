#pragma once
// The monitoring module of either system: its options and its reports on the platform link.
#include <memory>
#include <string>

#include "connection/client.h"
#include "modules/monitoring/monitoring.h"

namespace tlx::agent {

// The options with the module's files in agent_dir and the development settings of the environment.
modules::monitoring::ModuleOptions MonitoringOptionen(const std::string& agent_dir);

void MonitoringVerdrahten(modules::monitoring::MonitoringModule& monitoring,
                          const std::shared_ptr<connection::Client>& client);

}  // namespace tlx::agent

#include "agent/monitoring_verdrahtung.h"

#include <cstdlib>

#include "core/file.h"

namespace tlx::agent {

modules::monitoring::ModuleOptions MonitoringOptionen(const std::string& agent_dir) {
  modules::monitoring::ModuleOptions o;
  o.snmp_dir = core::join_path(agent_dir, "snmp");
  o.dsm_pin_file = core::join_path(agent_dir, "dsm-pins.json");
  // A development setting: a faster collection period than the platform may configure.
  if (const char* v = std::getenv("TLX_DEV_MONITORING_PERIOD_MS"); v != nullptr) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 10) o.period = std::chrono::milliseconds(ms);
  }
  // Likewise: the first DSM update report sooner than five minutes after the start.
  if (const char* v = std::getenv("TLX_DEV_DSM_REPORT_DELAY_MS"); v != nullptr) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 0) o.dsm_report_delay = std::chrono::milliseconds(ms);
  }
  if (const char* v = std::getenv("TLX_DEV_DSM_REPORT_PERIOD_MS"); v != nullptr) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 100) o.dsm_report_period = std::chrono::milliseconds(ms);
  }
  return o;
}

void MonitoringVerdrahten(modules::monitoring::MonitoringModule& monitoring,
                          const std::shared_ptr<connection::Client>& client) {
  // Monitoring reports are held while the link is down: the send error tells it so.
  monitoring.SetSendFuncErr([weak = std::weak_ptr<connection::Client>(client)](const std::string& type,
                                                                                 const core::ojson& data) {
    auto c = weak.lock();
    if (!c) return core::Status(core::fail("not connected"));
    return c->Send(connection::Message{type, "", "", "", data});
  });
}

}  // namespace tlx::agent

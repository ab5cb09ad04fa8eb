#include "modules/monitoring/checks.h"
#include "modules/monitoring/snmp.h"

namespace tlx::modules::monitoring {

bool snmpSetPersistentDir(const std::string&) { return false; }

DeviceCheckOutcome ServiceChecker::checkSNMP(const core::Context&, const ServiceCheck& c) const {
  return {result(c, "snmp", "unknown", "snmp: this build of the agent carries no SNMP client", 0), {}};
}

}  // namespace tlx::modules::monitoring

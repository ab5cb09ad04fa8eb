#pragma once
// SNMP device checks (v2c with a community, v3 USM authPriv with SHA-1 and AES-128) on net-snmp.
#include <chrono>
#include <string>

#include "core/error.h"
#include "modules/monitoring/types.h"

namespace tlx::modules::monitoring {

// What one check asks of the SNMP client, decided from the check alone.
struct SnmpTarget {
  std::string peer;  // net-snmp peer name: "udp:host:port", "udp6:[host]:port"
  bool v3 = false;
  std::chrono::seconds timeout{5};
  int retries = 1;
};
SnmpTarget snmpTarget(const ServiceCheck& c);

// The library's persistent directory (it never reads config or MIB files and stores nothing).
// Takes effect only before the first check of the process; later calls are ignored. True when
// `dir` is the directory in use.
bool snmpSetPersistentDir(const std::string& dir);

// The SNMP client library, opened on the first call (Linux; the Windows build links it in). An
// error says why a check cannot run at all.
core::Status snmpLibrary();

}  // namespace tlx::modules::monitoring

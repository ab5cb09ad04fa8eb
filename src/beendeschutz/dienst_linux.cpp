#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "beendeschutz/dienst.h"
#include "core/file.h"
#include "core/strings.h"

namespace tlx::beendeschutz {

namespace {

// The owner of the socket that listens on 127.0.0.1:port, from /proc/net/tcp; nullopt when none
// is found or the table cannot be read.
std::optional<uid_t> lauscher_uid(int port) {
  auto text = core::read_file("/proc/net/tcp");
  if (!text) return std::nullopt;
  char lokal[32];
  std::snprintf(lokal, sizeof lokal, "0100007F:%04X", static_cast<unsigned>(port));
  for (const auto& zeile : core::split(*text, "\n")) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream in(zeile);
    std::string sl, local, remote, st, queues, timer, retr, uid;
    if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
    if (local != lokal || st != "0A") continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

core::Status PortGehoertDemDienst(const std::string& tray_info_pfad, int port) {
  struct stat st {};
  auto uid = lauscher_uid(port);
  if (uid && ::stat(tray_info_pfad.c_str(), &st) == 0 && *uid != st.st_uid) {
    return core::fail("Dienst nicht erreichbar (Freigabe-Port " + std::to_string(port) + " gehoert nicht dem Dienst)");
  }
  return {};
}

}  // namespace tlx::beendeschutz

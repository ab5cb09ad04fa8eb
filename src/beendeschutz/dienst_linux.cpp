#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "beendeschutz/dienst.h"
#include "core/file.h"
#include "core/strings.h"

namespace tlx::beendeschutz {

namespace {

// The kernel prints each 32-bit word of an address as a number in host order.
bool adresse_lesen(std::string_view hex, void* out, size_t woerter) {
  if (hex.size() != woerter * 8) return false;
  auto* ziel = static_cast<uint32_t*>(out);
  for (size_t i = 0; i < woerter; ++i) {
    uint32_t wort = 0;
    for (char c : hex.substr(i * 8, 8)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      wort = wort << 4 | static_cast<uint32_t>(d);
    }
    ziel[i] = wort;
  }
  return true;
}

// An address on which a listener receives connections to 127.0.0.1 (or to ::1).
bool erreicht_loopback(std::string_view hex) {
  if (hex.size() == 8) {
    in_addr a{};
    if (!adresse_lesen(hex, &a, 1)) return false;
    return a.s_addr == htonl(INADDR_LOOPBACK) || a.s_addr == htonl(INADDR_ANY);
  }
  in6_addr a{};
  if (!adresse_lesen(hex, &a, 4)) return false;
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  uint32_t v4;
  std::memcpy(&v4, a.s6_addr + 12, 4);
  return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
}

}  // namespace

std::vector<uint32_t> LauscherAmPort(std::string_view tabelle, int port) {
  std::vector<uint32_t> out;
  for (const auto& zeile : core::split(tabelle, "\n")) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream in(zeile);
    std::string sl, local, remote, st, queues, timer, retr, uid;
    if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
    auto colon = local.rfind(':');
    if (st != "0A" || colon == std::string::npos) continue;
    unsigned long p = 0, u = 0;
    try {
      p = std::stoul(local.substr(colon + 1), nullptr, 16);
      u = std::stoul(uid);
    } catch (const std::exception&) {
      continue;
    }
    if (p != static_cast<unsigned long>(port) || !erreicht_loopback(std::string_view(local).substr(0, colon))) continue;
    out.push_back(static_cast<uint32_t>(u));
  }
  return out;
}

core::Status PortGehoertDemDienst(const std::string& tray_info_pfad, int port) {
  struct stat st {};
  if (::stat(tray_info_pfad.c_str(), &st) != 0) return {};
  for (const char* tabelle : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = core::read_file(tabelle);
    if (!text) continue;
    for (uint32_t uid : LauscherAmPort(*text, port)) {
      if (uid != st.st_uid) {
        return core::fail("Dienst nicht erreichbar (Freigabe-Port " + std::to_string(port) + " gehoert nicht dem Dienst)");
      }
    }
  }
  return {};
}

}  // namespace tlx::beendeschutz

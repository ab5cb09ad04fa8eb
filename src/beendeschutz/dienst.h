#pragma once
// Asking the running service, as tray-info.json names it: shared by the command line and the tray.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "beendeschutz/loopback.h"
#include "core/context.h"
#include "core/error.h"

namespace tlx::beendeschutz {

// A port left by a crashed run may meanwhile belong to someone else: the password goes only to
// a listener of the account that wrote tray-info.json (the service's). Every listener that takes
// connections to 127.0.0.1:port counts: on 127.0.0.1, on the wildcard address, and on :: or ::1
// (and their IPv4-mapped forms). Passes when the owner cannot be found out; the endpoint's own
// proof (Anfragen) stands behind this check.
core::Status PortGehoertDemDienst(const std::string& tray_info_pfad, int port);

#ifndef _WIN32
// The owners (uids) of the listeners of one /proc/net/tcp or /proc/net/tcp6 table that take
// connections to the loopback address at port.
std::vector<uint32_t> LauscherAmPort(std::string_view tabelle, int port);
#endif

// Anfragen, after that check. A release that the service manager has not taken over yet is asked
// for again (only the window is set anew); if it still has not, the error says so.
std::pair<Antwort, core::Status> DienstAnfragen(const core::Context& ctx, const std::string& tray_info_pfad, int port,
                                                const std::string& token, const std::string& passwort,
                                                const std::string& zweck);

}  // namespace tlx::beendeschutz

#pragma once
// Asking the running service, as tray-info.json names it: shared by the command line and the tray.
#include <string>
#include <utility>

#include "beendeschutz/loopback.h"
#include "core/context.h"
#include "core/error.h"

namespace tlx::beendeschutz {

// A port left by a crashed run may meanwhile belong to someone else: the password goes only to
// a listener of the account that wrote tray-info.json (the service's). Passes when the owner
// cannot be found out.
core::Status PortGehoertDemDienst(const std::string& tray_info_pfad, int port);

// Anfragen, after that check. A release that the service manager has not taken over yet is asked
// for again (only the window is set anew); if it still has not, the error says so.
std::pair<Antwort, core::Status> DienstAnfragen(const core::Context& ctx, const std::string& tray_info_pfad, int port,
                                                const std::string& token, const std::string& passwort,
                                                const std::string& zweck);

}  // namespace tlx::beendeschutz

#pragma once
// Reports of modules that send only while the link stands (they resend what matters on the
// next connection themselves).
#include <functional>
#include <memory>
#include <string>

#include "connection/client.h"
#include "core/json.h"

namespace tlx::agent {

// A send function for modul "docker", "system-updates"...: drops while not connected; a failed
// send is logged at debug level as "<modul>: failed to send report".
std::function<void(const std::string& type, const core::ojson& payload)> NurVerbundenSenden(
    const std::shared_ptr<connection::Client>& client, const std::string& modul);

}  // namespace tlx::agent

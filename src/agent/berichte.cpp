#include "agent/berichte.h"

#include "logger/logger.h"

namespace tlx::agent {

std::function<void(const std::string&, const core::ojson&)> NurVerbundenSenden(
    const std::shared_ptr<connection::Client>& client, const std::string& modul) {
  // Weak: the client owns the registry that owns the module.
  return [weak = std::weak_ptr<connection::Client>(client), text = modul + ": failed to send report"](
             const std::string& type, const core::ojson& payload) {
    auto c = weak.lock();
    if (!c || !c->IsConnected()) return;
    if (auto st = c->Send(connection::Message{type, "", "", "", payload}); !st) {
      logger::debug(text, {{"type", type}, {"error", st.error()}});
    }
  };
}

}  // namespace tlx::agent

#include "connection/router.h"

namespace tlx::connection {

namespace {

constexpr const char* kNoUpdater = "Selbst-Update ist in diesem Build noch nicht verfuegbar";

// The hash from {"hash": "..."}; null stands for an empty object, as the platform's decoder reads it.
core::Result<std::string> decode_hash(std::string_view payload) {
  auto j = core::parse_json(payload);
  if (!j) return core::fail(j.error());
  if (j->is_null()) return std::string();
  if (!j->is_object()) return core::fail(std::string("expected a JSON object, got ") + j->type_name());
  auto it = j->find("hash");
  if (it == j->end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::fail(std::string("field \"hash\": expected a string, got ") + it->type_name());
  return it->get<std::string>();
}

}  // namespace

core::Result<core::ojson> CommandRouter::Dispatch(const core::Context& ctx, const Message& msg) {
  const std::string& cmd = msg.Command;
  if (cmd == "ping") return core::ojson{{"pong", "ok"}};
  if (cmd == "update") {
    if (updater_ == nullptr) return core::fail(std::string("update: ") + kNoUpdater);
    return updater_->Update(ctx, msg.Payload);
  }
  if (cmd == "restart") {
    if (updater_ == nullptr) return core::fail(std::string("restart: ") + kNoUpdater);
    return updater_->Restart(ctx);
  }
  if (cmd == "install_module") return registry_.InstallModule(ctx, msg.Payload);
  if (cmd == "remove_module") return registry_.RemoveModule(ctx, msg.Payload);
  if (cmd == "configure") return registry_.ConfigureModule(ctx, msg.Payload);
  if (cmd == "execute") return registry_.ExecuteCommand(ctx, msg.Payload);
  if (cmd == "set_exit_password") return setExitPassword(msg.Payload);
  return core::fail("unknown command: " + cmd);
}

core::Result<core::ojson> CommandRouter::setExitPassword(std::string_view payload) {
  if (hash_ == nullptr) return core::fail("beendeschutz nicht verdrahtet");
  auto hash = decode_hash(payload);
  if (!hash) return core::fail(core::wrap(hash.error(), "set_exit_password: nutzlast nicht lesbar"));
  if (auto st = hash_->HashUebernehmen(*hash); !st) return core::fail(core::wrap(st.error(), "set_exit_password"));
  return core::ojson{{"status", "uebernommen"}};
}

}  // namespace tlx::connection

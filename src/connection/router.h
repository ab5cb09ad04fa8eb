#pragma once
// Maps each command of the platform to the part of the agent that carries it out.
#include <string>
#include <string_view>

#include "connection/message.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "module/registry.h"

namespace tlx::connection {

// Takes a new exit-password hash (the agent program).
class HashUebernehmer {
 public:
  virtual ~HashUebernehmer() = default;
  virtual core::Status HashUebernehmen(const std::string& hash) = 0;
};

// What the router needs of the self-updater.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual core::Result<core::ojson> Update(const core::Context& ctx, std::string_view payload) = 0;
  virtual core::Result<core::ojson> Restart(const core::Context& ctx) = 0;
};

// Holds no state beyond its references, which must outlive it; Dispatch may run concurrently.
class CommandRouter : public CommandDispatcher {
 public:
  // updater and hash may be null: their commands then fail with an error.
  CommandRouter(module::Registry& registry, Updater* updater, HashUebernehmer* hash)
      : registry_(registry), updater_(updater), hash_(hash) {}

  core::Result<core::ojson> Dispatch(const core::Context& ctx, const Message& msg) override;
  bool IsInstant(const Message& msg) const override { return msg.Command == "ping"; }

 private:
  core::Result<core::ojson> setExitPassword(std::string_view payload);

  module::Registry& registry_;
  Updater* updater_;
  HashUebernehmer* hash_;
};

}  // namespace tlx::connection

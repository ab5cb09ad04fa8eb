#pragma once
// Tells the platform every 30 s that the agent lives, and forces a reconnect when sends keep failing.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "connection/message.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "module/registry.h"
#include "platform/sysinfo.h"

namespace tlx::connection {

struct HeartbeatOptions {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(30);
  const core::Clock* clock = &core::system_clock();  // the message's timestamp
  std::function<platform::SystemMetrics()> metrics = [] { return platform::CollectMetrics(); };
};

class Heartbeat {
 public:
  static constexpr int kFailureThreshold = 3;

  // client and registry must outlive the heartbeat.
  Heartbeat(HeartbeatSender& client, module::Registry& registry, std::string machine_id, HeartbeatOptions opts);

  // Sends at every tick while connected, until ctx ends.
  void Run(const core::Context& ctx);
  // One heartbeat message as it would be sent now.
  Message BuildMessage() const;

 private:
  HeartbeatSender& client_;
  module::Registry& registry_;
  HeartbeatOptions opts_;
  std::chrono::steady_clock::time_point started_;
  std::string machine_id_;
};

// A failing machine_id is logged and leaves the identifier empty.
std::unique_ptr<Heartbeat> NewHeartbeat(HeartbeatSender& client, module::Registry& registry,
                                        const std::function<core::Result<std::string>()>& machine_id,
                                        HeartbeatOptions opts = {});

}  // namespace tlx::connection

/*
 * Builds heartbeat messages and sends them from a blocking loop that counts consecutive failures.
 * NewHeartbeat resolves the machine id once, and every message reuses it beside fresh metrics and
 * module statuses. Run keeps the count local, so each call starts from zero, and asks the client
 * to reconnect once the threshold is reached.
 */
#include "connection/heartbeat.h"

#include "core/sync.h"
#include "core/timefmt.h"
#include "logger/logger.h"
#include "version/version.h"

namespace tlx::connection {

Heartbeat::Heartbeat(HeartbeatSender& client, module::Registry& registry, std::string machine_id,
                     HeartbeatOptions opts)
    : client_(client),
      registry_(registry),
      opts_(std::move(opts)),
      started_(std::chrono::steady_clock::now()),
      machine_id_(std::move(machine_id)) {}

std::unique_ptr<Heartbeat> NewHeartbeat(HeartbeatSender& client, module::Registry& registry,
                                        const std::function<core::Result<std::string>()>& machine_id,
                                        HeartbeatOptions opts) {
  std::string id;
  if (auto r = machine_id(); r) {
    id = std::move(*r);
  } else {
    logger::warn("heartbeat: machine-id konnte nicht ermittelt werden", {{"error", r.error()}});
  }
  return std::make_unique<Heartbeat>(client, registry, std::move(id), std::move(opts));
}

Message Heartbeat::BuildMessage() const {
  platform::SystemMetrics metrics = opts_.metrics();
  core::ojson modules = core::ojson::object();
  for (auto& [name, status] : registry_.AllStatuses()) modules[name] = status;

  // Taken from the steady clock, so a change of the wall clock cannot make it jump. It counts from
  // construction, not from Run.
  std::chrono::duration<double> uptime = std::chrono::steady_clock::now() - started_;
  core::ojson data = core::ojson::object();
  data["timestamp"] = core::rfc3339_nano_utc(opts_.clock->now());
  data["agentVersion"] = version::Version;
  data["uptime"] = uptime.count();
  data["system"] = metrics;
  data["modules"] = std::move(modules);
  data["machineId"] = machine_id_;

  Message msg;
  msg.Type = "heartbeat";
  msg.Data = std::move(data);
  return msg;
}

void Heartbeat::Run(const core::Context& ctx) {
  core::Ticker ticker(opts_.interval);
  int failures = 0;
  while (ticker.wait(ctx)) {
    if (!client_.IsConnected()) {
      // A disconnect breaks the series: two failures, a tick without a link and one more failure
      // stay below the threshold of 3.
      failures = 0;
      continue;
    }
    auto sent = client_.Send(BuildMessage());
    if (sent) {
      failures = 0;
      continue;
    }
    ++failures;
    logger::warn("heartbeat send failed", {{"error", sent.error()}, {"fehlversuche", failures}});
    if (failures >= kFailureThreshold) {
      client_.ForceReconnect(std::to_string(failures) + " aufeinanderfolgende Heartbeats konnten nicht gesendet werden");
      // Starting over gives the next connection three tries of its own; otherwise the very next
      // failure would force another reconnect.
      failures = 0;
    }
  }
}

}  // namespace tlx::connection

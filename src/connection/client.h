#pragma once
// The agent's one connection to the platform: connect with header authentication (with a
// one-time legacy query fallback), reconnect with back-off, keep alive with pings and read
// deadlines, run each command in a task of its own, and send for everyone.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "connection/message.h"
#include "connection/ws_transport.h"
#include "core/clock.h"
#include "core/context.h"
#include "logger/ws_handler.h"

namespace tlx::connection {

struct ClientTimings {
  std::chrono::milliseconds read_deadline{std::chrono::seconds(90)};
  std::chrono::milliseconds ping_period{std::chrono::seconds(30)};
  std::chrono::milliseconds write_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds initial_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(60)};
  std::chrono::milliseconds stable_connection{std::chrono::seconds(60)};
  std::chrono::milliseconds header_retry{std::chrono::minutes(30)};
  // How long the end of Run waits for command and hook tasks that are still running.
  std::chrono::milliseconds task_stop_wait{std::chrono::seconds(5)};
};

using DialFunc = std::function<core::Result<std::unique_ptr<WsConn>>(
    const core::Context&, const std::string& url, const DialOptions&, HandshakeResponse* resp_out)>;

// Proxy from the environment, 10-second handshake timeout, kMaxPlattformNachricht.
DialOptions DefaultDialOptions();

// 401, no Proxy-Authenticate, no WWW-Authenticate, Content-Type containing "application/json".
bool IsServerAuthRejection(const HandshakeResponse& resp);

class Client : public HeartbeatSender, public logger::LogSender {
 public:
  // auth and the clock must outlive the client. The dial options' headers are replaced by
  // auth's on every attempt. The clock's wall time marks header attempts (lastHeaderTry); its
  // monotonic time measures how long a connection stood, which decides whether the back-off
  // starts over.
  Client(std::string server_url, const auth::Authenticator& auth, std::shared_ptr<CommandDispatcher> dispatcher,
         DialOptions dial_options = DefaultDialOptions(), ClientTimings timings = {}, DialFunc dial = Dial,
         const core::Clock& clock = core::system_clock());
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The connect-and-read loop until ctx ends; then waits (bounded) for the tasks it started.
  void Run(const core::Context& ctx);
  core::Status Send(const Message& msg) override;
  core::Status SendLog(const std::string& level, const std::string& message, const std::string& module,
                       core::SysTime timestamp);
  bool IsConnected() const override;
  void ForceReconnect(const std::string& reason) override;
  // Runs after each successful connect, in a task of its own.
  void SetOnConnected(std::function<void()> hook);
  // Runs on the loop's thread each time an established connection has ended: it must not block.
  void SetOnDisconnected(std::function<void()> hook);
  // Sends a close frame (1000) and closes the connection; Run reconnects unless its context ends.
  void Close();

  bool is_connected() override { return IsConnected(); }
  core::Status send_log(const std::string& level, const std::string& message, const std::string& module,
                        core::SysTime timestamp) override {
    return SendLog(level, message, module, timestamp);
  }
  // One wait for the whole batch instead of one per record.
  core::Status send_logs(std::span<const logger::LogEntry> batch, size_t& sent) override;

 private:
  struct Impl;
  // Shared with command tasks, which may outlive the client when they ignore cancellation.
  std::shared_ptr<Impl> impl_;
};

}  // namespace tlx::connection

#pragma once
// A scriptable stand-in for the management platform: the agents' WebSocket with header and
// legacy query authentication, the stream WebSocket (echoing), and plain HTTP routes. Listens
// on 127.0.0.1. For tests and for trying the agent locally.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tlx::devplatform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 200;
  HttpHeaders headers;  // Content-Length is added
  std::string body;
};

using HttpHandler = std::function<HttpReply(const std::string& method, const std::string& target,
                                            const HttpHeaders& headers, const std::string& body)>;

struct PlatformServerOptions {
  uint16_t port = 0;  // 0: chosen by the system
  std::string agent_id;
  std::string agent_key;
  bool allow_legacy_query = true;  // agent_id/key in the query also authenticate
};

// One WebSocket upgrade request as it arrived, with the answer it got.
struct Handshake {
  std::string target;  // path and query as sent
  HttpHeaders headers;
  int status = 0;    // 101 when accepted
  std::string auth;  // "header", "legacy-query" or empty when refused
  std::chrono::steady_clock::time_point at;  // when the upgrade request had been read
};

struct AgentConnection {
  uint64_t id = 0;
  std::string agent_id;
  std::string auth;  // "header" or "legacy-query"
  bool stream = false;
  std::string session;  // of a stream connection: its "session" query value
};

// A text message that arrived on a stream connection.
struct StreamMessage {
  uint64_t conn_id = 0;
  std::string session;
  std::string text;
};

class PlatformServer {
 public:
  explicit PlatformServer(PlatformServerOptions opts);
  ~PlatformServer();  // Stop()
  PlatformServer(const PlatformServer&) = delete;
  PlatformServer& operator=(const PlatformServer&) = delete;

  core::Status Start();
  // Closes every connection and joins the server's thread.
  void Stop();
  uint16_t port() const;
  // "http://127.0.0.1:<port>", the agent's server URL.
  std::string url() const;

  std::vector<AgentConnection> Agents() const;  // open main and stream connections
  std::vector<Handshake> Handshakes() const;
  // Codes of the close frames agents sent, in order.
  std::vector<int> CloseCodes() const;
  // True once at least n handshakes (accepted or refused) arrived within timeout.
  bool WaitForHandshakes(size_t n, std::chrono::milliseconds timeout) const;
  // True once at least n main connections are open within timeout.
  bool WaitForAgents(size_t n, std::chrono::milliseconds timeout) const;

  // Text messages from main connections, oldest first.
  std::optional<std::string> NextMessage(std::chrono::milliseconds timeout);
  // Called on the server's thread for every text message of a main connection, before it is
  // queued; it may call SendToAgent.
  void SetOnMessage(std::function<void(uint64_t conn_id, const std::string& text)> cb);

  // Messages from stream connections (which are also echoed back), oldest first.
  std::optional<StreamMessage> NextStreamMessage(std::chrono::milliseconds timeout);
  // Called on the server's thread for every stream message, before it is queued, and with an
  // empty text when a stream connection ends.
  void SetOnStreamMessage(std::function<void(const StreamMessage&)> cb);
  // Sends a close frame (1000) to the stream connections of this session; returns how many.
  size_t CloseStream(const std::string& session);

  // Raw text (or binary) frame to every open main connection; returns how many there were.
  size_t SendToAgent(const std::string& text, bool binary = false);

  // Also accept this agent's credentials (a fleet of agents, each with its own identifier).
  void AcceptAgent(const std::string& agent_id, const std::string& agent_key);

  // Refuse header authentication with a JSON 401 (no challenge header), as a platform that
  // reads only the query does.
  void SetRejectHeaderAuth(bool on);
  // Refuse legacy query authentication with a JSON 401.
  void SetRejectLegacy(bool on);
  // Answer every upgrade with 401 and Proxy-Authenticate, as an authenticating proxy would.
  void SetProxyChallenge(bool on);
  // Accepted connections never read: no pong answers, no messages taken.
  void SetSilent(bool on);
  // Closes every connection's socket at once, without a close frame.
  void DropAll();
  // Sends a close frame with this code to every connection.
  void CloseAll(int code, const std::string& reason);
  // Handles requests that are not WebSocket upgrades; without one they get 404.
  void SetHttpHandler(HttpHandler handler);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tlx::devplatform

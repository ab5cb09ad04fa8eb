#pragma once
// A WebSocket connection behind a plain interface, so that only ws_transport.cpp pays for
// Boost.Beast. Used by the platform client and by the stream connections.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

struct addrinfo;

namespace tlx::connection {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;
using WsDeadline = std::chrono::steady_clock::time_point;

// Attached to a read error when the peer sent a close frame (1005 when it carried no code).
struct WsCloseFrame : core::ErrorDetail {
  int code = 0;
  std::string reason;
};

// Attached to a read error when an incoming message exceeded DialOptions::max_message_bytes.
struct WsMessageTooBig : core::ErrorDetail {};

// The HTTP answer to a handshake that was not an upgrade (from the server or from a proxy
// refusing CONNECT); status 0 when no HTTP answer came.
struct HandshakeResponse {
  int status = 0;
  WsHeaders headers;  // names as received
  std::string body;
  // First value, name compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

class WsConn {
 public:
  virtual ~WsConn() = default;

  // Blocks for the next text or binary message. Pings are answered inside. Errors: a
  // WsCloseFrame detail for a close frame, ErrorKind::timeout when the read deadline passed,
  // a WsMessageTooBig detail, the context's error, otherwise a broken connection. After any
  // error the connection is unusable.
  virtual core::Status ReadMessage(const core::Context& ctx, std::string& out) = 0;
  // Blocks until reading ends and returns what ReadMessage would have returned then; every
  // message goes to on_message in order, on the connection's I/O thread, where it must not block
  // or throw (messages read ahead before the call come first). Saves a thread switch per message
  // over ReadMessage. Once per connection, instead of ReadMessage.
  virtual core::Status ReadMessages(const core::Context& ctx, const std::function<void(std::string&&)>& on_message) {
    for (;;) {
      std::string text;
      if (auto st = ReadMessage(ctx, text); !st) return st;
      on_message(std::move(text));
    }
  }
  // Safe from any thread; data frames go out one at a time, in the order the calls queued
  // them, and a ping and a close may run beside them.
  virtual core::Status WriteText(std::string_view text, WsDeadline deadline) = 0;
  // Queues the frames together and waits once; written counts those sent before the first
  // failure.
  virtual core::Status WriteTexts(std::span<const std::string> texts, WsDeadline deadline, size_t& written) {
    written = 0;
    for (const auto& t : texts) {
      if (auto st = WriteText(t, deadline); !st) return st;
      ++written;
    }
    return {};
  }
  // Queues the frame behind the others and returns at once; done gets the outcome on the
  // connection's I/O thread, where it must not block or drop the last reference to the
  // connection (or at once, on the caller's thread, when the connection has already ended).
  virtual void WriteTextQueued(std::string text, WsDeadline deadline, std::function<void(core::Status)> done) {
    auto st = WriteText(text, deadline);
    if (done) done(st);
  }
  virtual core::Status WritePing(WsDeadline deadline) = 0;
  // Sends a close frame and waits, until the deadline, for the peer's answer.
  virtual core::Status WriteClose(int code, std::string_view reason, WsDeadline deadline) = 0;
  // From any thread. Passing it ends the connection (a read in progress fails with a timeout),
  // as a timed-out read leaves a WebSocket stream in an undefined state anyway.
  virtual void SetReadDeadline(WsDeadline deadline) = 0;
  // Called on the connection's I/O thread with each control frame's payload; keep them short.
  virtual void SetPingHandler(std::function<void(std::string_view)> on_ping) = 0;
  virtual void SetPongHandler(std::function<void(std::string_view)> on_pong) = 0;
  // Closes the network connection at once; blocked calls return. Idempotent.
  virtual void Close() = 0;
};

// The largest message a link to the platform takes. The platform sends commands and
// configurations of a few kilobytes; 1 MiB, as much as the largest document the agent takes from
// it in one piece (the release manifest), leaves them room many times over and bounds what one
// frame may cost. A larger one ends the connection (close 1009), which is then built anew.
inline constexpr size_t kMaxPlattformNachricht = 1u << 20;

struct DialOptions {
  WsHeaders headers{};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // http_proxy / https_proxy (HTTP CONNECT) and no_proxy, lower-case names first.
  bool use_env_proxy = true;
  size_t max_message_bytes = kMaxPlattformNachricht;
  bool verify_tls = true;
  // Name lookup with getaddrinfo's contract; getaddrinfo itself when empty. For tests that need
  // a slow or failing lookup without a name server. It may outlive the dial that started it.
  std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** res)> lookup{};
};

// ws:// or wss:// URL. Error texts never contain the URL (it may carry a key). When the server
// or a proxy answered with a status other than 101, the error reads "websocket: bad handshake"
// or "proxy: <status line>" and resp_out (if given) holds that answer.
core::Result<std::unique_ptr<WsConn>> Dial(const core::Context& ctx, const std::string& url, const DialOptions& opts,
                                           HandshakeResponse* resp_out);

// The proxy URL that Dial would use for this scheme ("ws"/"wss") and host:port, from the
// environment or the system's setting (core::proxy_for); empty for a direct connection.
std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port);

}  // namespace tlx::connection

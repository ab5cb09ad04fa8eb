#pragma once
// The envelope of every WebSocket message and the result object that answers a command.
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tlx::connection {

struct Message {
  std::string Type;                 // "type", always written
  std::string CommandID;            // "commandId", left out when empty
  std::string Command;              // "command", left out when empty
  std::string Payload;              // "payload": raw JSON text, left out when empty
  std::optional<core::ojson> Data;  // "data", left out when absent
};

// Fails only on a payload that is not valid JSON.
core::Result<std::string> EncodeMessage(const Message& m);
// Fails on text that is not a JSON object or has fields of the wrong type. The payload is the
// text of its value as it stands. Without mit_data, "data" is checked but not decoded (a command
// carries none, and decoding it would cost a document the size of the frame).
core::Result<Message> DecodeMessage(std::string_view text, bool mit_data = true);

// {"success":true,"result":<value or null>} / {"success":false,"error":"<text>"}
core::ojson SuccessResult(core::ojson value);
core::ojson FailureResult(const std::string& error);

// The command router: carries out one command; the value becomes the result.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual core::Result<core::ojson> Dispatch(const core::Context& ctx, const Message& msg) = 0;
  // A command that neither blocks nor takes long (no I/O, no lock another task holds for
  // long): the client carries it out where the frame arrives instead of in a task of its own.
  virtual bool IsInstant(const Message& msg) const {
    (void)msg;
    return false;
  }
};

// What the heartbeat needs of the WebSocket client.
class HeartbeatSender {
 public:
  virtual ~HeartbeatSender() = default;
  virtual void ForceReconnect(const std::string& reason) = 0;
  virtual bool IsConnected() const = 0;
  virtual core::Status Send(const Message& msg) = 0;
};

}  // namespace tlx::connection

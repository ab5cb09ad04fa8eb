#pragma once
// Messages held while the platform cannot take them, oldest first, bounded by count.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace tlx::modules::monitoring {

using SendFunc = std::function<core::Status(const std::string& type, const core::ojson& data)>;

struct pendingMessage {
  std::string Type;
  core::ojson Data;
  core::SysTime QueuedAt{};
};

class Outbox {
 public:
  explicit Outbox(size_t limit = 250) : limit_(limit) {}
  // Appends; beyond the limit the oldest are discarded and counted.
  void add(std::string type, core::ojson data, core::SysTime queued_at);
  // Sends the held messages oldest first until one fails; true once none is held.
  bool flush(const SendFunc& send);
  size_t len() const;
  uint64_t droppedCount() const;

 private:
  mutable std::mutex mu_;
  size_t limit_;
  std::deque<pendingMessage> msgs_;
  uint64_t dropped_ = 0;
};

}  // namespace tlx::modules::monitoring

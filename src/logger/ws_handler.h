#pragma once
// Forwards records of level Info and above to the platform, buffering them while offline.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/context.h"
#include "core/task.h"
#include "logger/record.h"

namespace tlx::logger {

struct LogEntry {
  std::string level;  // "info", "warn" or "error"
  std::string message;
  std::string module;  // may be empty
  core::SysTime timestamp;
};

// The WebSocket client. Both calls come from flush tasks, never from a thread that is logging.
class LogSender {
 public:
  virtual ~LogSender() = default;
  virtual bool is_connected() = 0;
  virtual core::Status send_log(const std::string& level, const std::string& message, const std::string& module,
                                core::SysTime timestamp) = 0;
  // In order; sent counts the entries that went out before the first failure.
  virtual core::Status send_logs(std::span<const LogEntry> batch, size_t& sent) {
    sent = 0;
    for (const auto& e : batch) {
      if (auto st = send_log(e.level, e.message, e.module, e.timestamp); !st) return st;
      ++sent;
    }
    return {};
  }
};

class WSHandler : public Handler, public std::enable_shared_from_this<WSHandler> {
 public:
  static constexpr size_t kMaxBuf = 1000;
  static constexpr size_t kFlushAt = 50;
  static constexpr std::chrono::seconds kFlushInterval{5};
  // How long the flush task, at its end, waits for flushes started by the threshold.
  static constexpr std::chrono::seconds kStopWait{5};

  // inner: the handler that writes the line; every record reaches it first.
  static std::shared_ptr<WSHandler> create(std::shared_ptr<Handler> inner);

  bool enabled(Level level) const override { return inner_->enabled(level); }
  void handle(const Record& record) override;

  void attach_sender(std::shared_ptr<LogSender> sender);
  // Sends the whole buffer, oldest first; on a send error the batch goes back in front.
  core::Status flush_once();
  // The flush task: one flush every kFlushInterval, one last when ctx ends; then it waits up to
  // kStopWait for the threshold's flushes, so that none runs on past stop.
  void run(const core::Context& ctx);
  // True once no flush started by the threshold is running any more.
  bool wait_flushes(std::chrono::steady_clock::duration d) { return flushes_.wait_for(d); }

 private:
  explicit WSHandler(std::shared_ptr<Handler> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Handler> inner_;
  std::mutex mu_;  // guards sender_ and buffer_, never held while sending
  std::shared_ptr<LogSender> sender_;
  std::deque<LogEntry> buffer_;
  // A threshold flush that has not taken its batch yet covers every entry added until it does.
  std::atomic<bool> trigger_pending_{false};
  core::TaskGroup flushes_;
};

}  // namespace tlx::logger

#include "logger/ws_handler.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/sync.h"

namespace tlx::logger {

namespace {

std::string entry_level(Level level) {
  if (level >= Level::Error) return "error";
  if (level >= Level::Warn) return "warn";
  return "info";
}

std::string module_of(const Record& record) {
  for (const auto& a : record.attrs) {
    if (a.key != "module") continue;
    if (const std::string* s = a.value.as_string()) return *s;
  }
  return "";
}

}  // namespace

std::shared_ptr<WSHandler> WSHandler::create(std::shared_ptr<Handler> inner) {
  return std::shared_ptr<WSHandler>(new WSHandler(std::move(inner)));
}

void WSHandler::handle(const Record& record) {
  inner_->handle(record);
  if (record.level < Level::Info) return;
  LogEntry entry{entry_level(record.level), record.msg, module_of(record), record.time};
  bool trigger = false;
  {
    std::lock_guard lk(mu_);
    if (buffer_.size() >= kMaxBuf) buffer_.pop_front();
    buffer_.push_back(std::move(entry));
    // Without a sender a flush could only return; no task is started for it.
    trigger = buffer_.size() >= kFlushAt && sender_ != nullptr;
  }
  if (trigger && !trigger_pending_.exchange(true)) {
    bool started = flushes_.spawn("log-flush-now", [self = shared_from_this()] {
      self->trigger_pending_ = false;
      (void)self->flush_once();
    });
    if (!started) trigger_pending_ = false;  // the periodic flush takes the buffer instead
  }
}

void WSHandler::attach_sender(std::shared_ptr<LogSender> sender) {
  std::lock_guard lk(mu_);
  sender_ = std::move(sender);
}

core::Status WSHandler::flush_once() {
  std::shared_ptr<LogSender> sender;
  {
    std::lock_guard lk(mu_);
    sender = sender_;
  }
  if (sender == nullptr || !sender->is_connected()) return {};
  std::vector<LogEntry> batch;
  {
    std::lock_guard lk(mu_);
    batch.assign(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
    buffer_.clear();
  }
  size_t sent = 0;
  auto st = sender->send_logs(batch, sent);
  if (st) return {};
  // What did not go out goes back in front of what came meanwhile.
  std::lock_guard lk(mu_);
  std::deque<LogEntry> rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(std::min(sent, batch.size()))),
                            std::make_move_iterator(batch.end()));
  rest.insert(rest.end(), std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
  while (rest.size() > kMaxBuf) rest.pop_front();
  buffer_.swap(rest);
  return st;
}

void WSHandler::run(const core::Context& ctx) {
  core::Ticker tick(kFlushInterval);
  while (tick.wait(ctx)) (void)flush_once();
  (void)flush_once();
  (void)flushes_.wait_for(kStopWait);
}

}  // namespace tlx::logger

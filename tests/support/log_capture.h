#pragma once
// Keeps the records logged during a test in memory and restores the previous handler afterwards.
#include <memory>
#include <string>

#include "logger/logger.h"

namespace tlx::testsupport {

// The text of the record's attribute key, "<absent>" without one.
inline std::string attr_text(const logger::Record& r, const char* key) {
  auto* v = r.attr(key);
  return v != nullptr ? v->text() : "<absent>";
}

class LogCapture {
 public:
  LogCapture() : logs_(std::make_shared<logger::MemoryHandler>()), previous_(logger::set_default_handler(logs_)) {}
  ~LogCapture() { logger::set_default_handler(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  logger::MemoryHandler* operator->() const { return logs_.get(); }

  // The text of attribute key of the first record with msg; "<no record>" or "<absent>" otherwise.
  std::string attr(const std::string& msg, const char* key) const {
    auto rec = logs_->find(msg);
    return rec ? attr_text(*rec, key) : "<no record>";
  }

 private:
  std::shared_ptr<logger::MemoryHandler> logs_;
  std::shared_ptr<logger::Handler> previous_;
};

}  // namespace tlx::testsupport

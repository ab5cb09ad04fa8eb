#include "logger/handlers.h"

namespace tlx::logger {

void LineHandler::handle(const Record& record) {
  std::string line = form_ == Form::journal ? format_journal_line(record) : format_line(record);
  std::lock_guard lk(mu_);
  (void)out_->write(line);
}

bool TeeHandler::enabled(Level level) const {
  for (const auto& h : handlers_) {
    if (h->enabled(level)) return true;
  }
  return false;
}

void TeeHandler::handle(const Record& record) {
  for (const auto& h : handlers_) {
    if (h->enabled(record.level)) h->handle(record);
  }
}

void MemoryHandler::handle(const Record& record) {
  std::lock_guard lk(mu_);
  records_.push_back(record);
}

std::vector<Record> MemoryHandler::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::optional<Record> MemoryHandler::find(std::string_view msg) const {
  std::lock_guard lk(mu_);
  for (const auto& r : records_) {
    if (r.msg == msg) return r;
  }
  return std::nullopt;
}

void MemoryHandler::clear() {
  std::lock_guard lk(mu_);
  records_.clear();
}

}  // namespace tlx::logger

#pragma once
// The handler that writes lines, and one that keeps records for tests.
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "logger/record.h"
#include "logger/rotating_writer.h"

namespace tlx::logger {

// Writes each record of at least min_level as one line (format_line, or format_journal_line);
// write failures are dropped silently.
class LineHandler : public Handler {
 public:
  enum class Form { file, journal };
  LineHandler(Level min_level, std::shared_ptr<Writer> out, Form form = Form::file)
      : min_(min_level), form_(form), out_(std::move(out)) {}
  bool enabled(Level level) const override { return level >= min_; }
  void handle(const Record& record) override;

 private:
  Level min_;
  Form form_;
  std::mutex mu_;  // one line at a time, also on descriptors without a lock of their own
  std::shared_ptr<Writer> out_;
};

// Hands each record to every handler that takes its level, in order.
class TeeHandler : public Handler {
 public:
  explicit TeeHandler(std::vector<std::shared_ptr<Handler>> handlers) : handlers_(std::move(handlers)) {}
  bool enabled(Level level) const override;
  void handle(const Record& record) override;

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// Keeps every record of at least min_level in memory; safe to use from several threads.
class MemoryHandler : public Handler {
 public:
  explicit MemoryHandler(Level min_level = Level::Debug) : min_(min_level) {}
  bool enabled(Level level) const override { return level >= min_; }
  void handle(const Record& record) override;

  std::vector<Record> records() const;
  // The first record with this message.
  std::optional<Record> find(std::string_view msg) const;
  void clear();

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace tlx::logger

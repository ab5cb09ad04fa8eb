#pragma once
// Where formatted lines go: a standard stream or a size-limited log file with one backup.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tlx::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Status write(std::string_view line) = 0;
};

// An already open descriptor that stays open (standard output or standard error).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  core::Status write(std::string_view line) override;

 private:
  int fd_;
};

// Appends to a log file; a line that would take the file past the limit first moves the file
// to "<path>.1" (replacing the older backup) and starts a new one.
class RotierenderSchreiber : public Writer {
 public:
  static constexpr int64_t kMaxSize = 10 * 1024 * 1024;

  // Opens path for appending (mode 0640, also for a file there before; to the group gid when one
  // is given, after rotation too); the current size counts toward the limit.
  static core::Result<std::unique_ptr<RotierenderSchreiber>> open(std::string path, int64_t limit = kMaxSize,
                                                                  std::optional<unsigned> gid = std::nullopt);
  ~RotierenderSchreiber() override;
  RotierenderSchreiber(const RotierenderSchreiber&) = delete;
  RotierenderSchreiber& operator=(const RotierenderSchreiber&) = delete;

  core::Status write(std::string_view line) override;

 private:
  RotierenderSchreiber(std::string path, int fd, int64_t size, int64_t limit, std::optional<unsigned> gid)
      : pfad_(std::move(path)), datei_(fd), groesse_(size), limit_(limit), gid_(gid) {}
  core::Status umbrechen();
  int oeffnen() const;

  std::mutex mu_;
  std::string pfad_;
  int datei_;
  int64_t groesse_;
  int64_t limit_;
  std::optional<unsigned> gid_;
};

}  // namespace tlx::logger

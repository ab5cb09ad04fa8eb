/*
 * Writes finished lines to a descriptor, either one opened elsewhere or a log file kept under a
 * size limit. The file writer tracks the size itself and, under its mutex, moves the file to a
 * backup before a line that would exceed the limit. A descriptor of -1 marks a lost file, which
 * the next write tries to open again.
 */
#include "logger/rotating_writer.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.h"

namespace tlx::logger {

namespace {

// The log may show what an administrator should see, not every user of the machine.
constexpr mode_t kLogModus = 0640;

// Gives 0 when fstat fails; the limit then counts only the bytes written from here on.
int64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Writes as much of data as the descriptor takes; written tells how much that was.
core::Status write_all(int fd, std::string_view data, const std::string& what, size_t& written) {
  written = 0;
  // write() may take only part of the data or be interrupted by a signal, so the loop resumes
  // behind the last byte taken.
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errno_error("write " + what, errno));
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

core::Status FdWriter::write(std::string_view line) {
  size_t written = 0;
  return write_all(fd_, line, "fd " + std::to_string(fd_), written);
}

core::Result<std::unique_ptr<RotierenderSchreiber>> RotierenderSchreiber::open(std::string path, int64_t limit,
                                                                              std::optional<unsigned> gid) {
  int fd = core::open_append_fd(path, kLogModus, gid);
  if (fd < 0) return core::fail(core::errno_error("open " + path, errno));
  int64_t size = size_of(fd);
  return std::unique_ptr<RotierenderSchreiber>(new RotierenderSchreiber(std::move(path), fd, size, limit, gid));
}

int RotierenderSchreiber::oeffnen() const { return core::open_append_fd(pfad_, kLogModus, gid_); }

RotierenderSchreiber::~RotierenderSchreiber() {
  if (datei_ >= 0) ::close(datei_);
}

core::Status RotierenderSchreiber::write(std::string_view line) {
  std::lock_guard lk(mu_);
  if (datei_ < 0) {
    // An earlier rotation lost the file; the fresh one may already hold lines.
    datei_ = oeffnen();
    if (datei_ >= 0) groesse_ = size_of(datei_);
  }
  // A line may fill the file exactly: with a limit of 100 and 90 bytes present, 10 more stay and
  // 11 rotate.
  if (groesse_ + static_cast<int64_t>(line.size()) > limit_) {
    if (umbrechen()) groesse_ = 0;
  }
  if (datei_ < 0) return core::fail(core::errno_error("write " + pfad_, EBADF));
  size_t written = 0;
  auto st = write_all(datei_, line, pfad_, written);
  // Bytes that got through count even when the write failed partway.
  groesse_ += static_cast<int64_t>(written);
  return st;
}

core::Status RotierenderSchreiber::umbrechen() {
  int fd = datei_;
  // Cleared before closing, so a failed close leaves no stale descriptor for later writes.
  datei_ = -1;
  if (::close(fd) != 0) return core::fail(core::errno_error("close " + pfad_, errno));
  std::string backup = pfad_ + ".1";
  if (auto st = core::rename_file(pfad_, backup); !st) {
    datei_ = oeffnen();
    return st;
  }
  datei_ = oeffnen();
  if (datei_ < 0) return core::fail(core::errno_error("open " + pfad_, errno));
  return {};
}

}  // namespace tlx::logger

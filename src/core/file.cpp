#include "core/file.h"
#include "core/tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <mutex>

namespace tlx::core {

Result<std::string> read_file(const std::string& path) { return read_file(path, SIZE_MAX); }

Result<std::string> read_file(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > max) {
      ::close(fd);
      return fail("read " + path + ": more than " + std::to_string(max) + " bytes");
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errno_error("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
Status write_fd(int fd, std::string_view data, const std::string& path);
}

Status write_file(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_error("open " + path, errno));
  auto st = write_fd(fd, data, path);
  if (::close(fd) != 0 && st) st = fail(errno_error("close " + path, errno));
  return st;
}

Status write_new_file(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_error("open " + path, errno));
  auto st = write_fd(fd, data, path);
  if (::close(fd) != 0 && st) st = fail(errno_error("close " + path, errno));
  return st;
}

Result<std::vector<std::string>> make_dirs(const std::string& dir, mode_t mode) {
  std::vector<std::string> made;
  if (dir.empty()) return fail(errno_error("mkdir " + dir, ENOENT));
  std::string prefix;
  size_t at = 0;
  while (at < dir.size()) {
    size_t slash = dir.find('/', at + 1);
    if (slash == std::string::npos) slash = dir.size();
    prefix = dir.substr(0, slash);
    at = slash;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // Through a handle of the directory itself: a link put in its place is not followed.
      int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int rc = fd >= 0 ? ::fchmod(fd, mode) : -1;
      int e = errno;
      if (fd >= 0) ::close(fd);
      if (rc != 0) return fail(errno_error("mkdir " + dir, e));
      made.push_back(prefix);
      continue;
    }
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(errno_error("mkdir " + dir, e == EEXIST ? ENOTDIR : e));
  }
  return made;
}

namespace {

// Writers of one file inside this process take turns; other processes are kept apart by the
// unique temporary names, and the rename makes the last writer win whole.
std::mutex& path_lock(const std::string& path) {
  static std::mutex locks[16];
  return locks[std::hash<std::string>{}(path) % 16];
}

Status write_fd(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write " + path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The rename that follows must not publish a file whose data is still in flight.
  if (::fsync(fd) != 0) return fail(errno_error("sync " + path, errno));
  return {};
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  std::lock_guard lk(path_lock(path));
  // A fresh name per write (O_EXCL: never an existing file or a planted symlink), so that two
  // writers cannot interleave their bytes in one temporary file.
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(wrap(errno_error("open " + path + ".tmp", errno), "write tmp"));
  auto st = write_fd(fd, data, tmp);
  // Exactly the caller's mode, whatever the umask.
  if (st && ::fchmod(fd, mode) != 0) st = fail(errno_error("chmod " + tmp, errno));
  if (::close(fd) != 0 && st) st = fail(errno_error("close " + tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return fail(wrap(st.error(), "write tmp"));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(wrap(errno_error("rename " + tmp + " " + path, e), "rename"));
  }
  // The rename itself reaches the disk only with its directory: until then a power loss may
  // bring back the old file (whole, but old) after the caller was told it was written.
  if (int dfd = ::open(dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0 && e != EINVAL) return fail(wrap(errno_error("sync " + dir_name(path), e), "rename"));
  }
  return {};
}


Result<mode_t> file_mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_error("stat " + path, errno));
  return st.st_mode & 07777;
}

Status check_dir_writable(const std::string& dir) {
  std::string probe = join_path(dir, ".write-probe.XXXXXX");
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open " + dir, errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Status remove_tree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
  if (path.empty() || ec) return fail("remove " + path + ": not a removable directory");
  size_t depth = 0;
  for (const auto& part : p.relative_path())
    if (!part.empty()) ++depth;
  if (depth < 2) return fail("remove " + path + ": refusing to remove a top-level directory");
  fs::remove_all(p, ec);
  if (ec) return fail(errno_error("remove " + path, ec.value()));
  return {};
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

int open_append_fd(const std::string& path, mode_t mode, std::optional<unsigned> gid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return fd;
  // Not ours to change when another account owns it: that is no reason not to write.
  if ((st.st_mode & 07777 & ~mode) != 0) (void)::fchmod(fd, st.st_mode & 07777 & mode);
  if (gid && st.st_gid != *gid) (void)::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*gid));
  return fd;
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error("remove " + path, errno));
  return {};
}

Status rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_error("rename " + from + " " + to, errno));
  return {};
}

std::string find_in_path(const std::string& name) {
  if (name.empty()) return {};
  auto usable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return usable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = join_path(dir.empty() ? "." : dir, name);
    if (usable(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

std::string executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string dir_name(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace tlx::core

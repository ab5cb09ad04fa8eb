/*
 * Moves a restored tree to its final places on Linux by way of open directory descriptors, so that
 * a folder swapped for a link during the move is not entered. relocateRestored calls moveIntoPlace
 * with "/" as the destination; that opens both ends component by component and hands the
 * descriptors to merge, which walks the tree depth first. merge renames what it can and turns to
 * copy_over when the two sides lie on different file systems. A failure is passed up through the
 * recursion at once, leaving the remaining entries in the source.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "modules/backup/backup.h"
#include "modules/backup/provision.h"
#include "modules/backup/restore.h"

namespace tlx::modules::backup {

namespace {

// Owns one descriptor and closes it on destruction; -1 means none. It can be moved but not copied,
// so two objects do not close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The swap leaves the old descriptor in the moved-from object, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// With O_NOFOLLOW and O_DIRECTORY together, a link or a file fails to open, with ELOOP or ENOTDIR;
// callers therefore test for both.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

std::string arrow(const std::string& from, const std::string& to) { return "move " + from + " \xE2\x86\x92 " + to; }

core::Error not_a_folder(const std::string& from, const std::string& to) {
  return core::Error(arrow(from, to) +
                     ": kein Ordner an dieser Stelle (symbolischer Link oder Datei; Links werden nicht verfolgt)");
}

// The folder at an absolute path, opened one component after another from "/".
core::Result<Fd> open_dir_nofollow(const std::string& path) {
  if (!path.starts_with('/')) return core::fail(path + ": kein absoluter Pfad");
  Fd dir(::open("/", kDirFlags));
  if (!dir.ok()) return core::fail(core::errno_error("open /", errno));
  // Grows with each component, so an error names the exact place that failed and not the whole
  // path.
  std::string walked;
  // "/home//alice/." opens home and then alice. A ".." is an error because it would leave the
  // chain of folders just checked.
  for (const auto& part : core::split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return core::fail(path + ": '..' is not allowed");
    walked += "/" + part;
    Fd next(::openat(dir.get(), part.c_str(), kDirFlags));
    if (!next.ok()) {
      if (errno == ELOOP || errno == ENOTDIR)
        return core::fail(walked + ": kein Ordner (symbolischer Link oder Datei; Links werden nicht verfolgt)");
      return core::fail(core::errno_error("open " + walked, errno));
    }
    // next now holds the parent and closes it at the end of this round, so the walk keeps one
    // folder open between rounds.
    dir = std::move(next);
  }
  return dir;
}

core::Result<std::vector<std::string>> list(int dir, const std::string& path) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and the caller's stays open. The duplicate shares its read position with the original, hence
  // the rewind before reading.
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return core::fail(core::errno_error("list " + path, errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int e = errno;
    ::close(copy);
    return core::fail(core::errno_error("list " + path, e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno, cleared beforehand, tells the two
  // apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return core::fail(core::errno_error("list " + path, e));
  return names;
}

// Owner first: chown clears the set-id bits that chmod then sets. A run as another user
// than root may not give files away, and keeps them.
void take_over_metadata(int fd, const struct stat& st) {
  (void)::fchown(fd, st.st_uid, st.st_gid);
  (void)::fchmod(fd, st.st_mode & 07777);
  // The times come last, and callers must have finished writing by then, since a later write would
  // set a new modification time.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(fd, times);
}

std::atomic<uint64_t> copy_seq{0};

// A copy beside its place under a name of its own, renamed over the place when complete:
// the place is never opened, so a link there is replaced and not written through.
core::Status copy_over(const core::Context& ctx, int from, int to, const std::string& name, const struct stat& st,
                       const std::string& src, const std::string& dst) {
  // For process 4242 the first name is ".tlx-restore.4242.0". The atomic counter keeps parallel
  // copies in one process apart.
  std::string tmp = ".tlx-restore." + std::to_string(::getpid()) + "." + std::to_string(copy_seq++);
  if (S_ISREG(st.st_mode)) {
    Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) return core::fail(core::errno_error(arrow(src, dst), errno));
    // O_EXCL fails on anything that already has this name, a link included. Mode 0600 keeps the
    // content closed to other users until the final mode is set.
    Fd out(::openat(to, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return core::fail(core::errno_error(arrow(src, dst), errno));
    std::vector<char> buf(1 << 20);
    for (;;) {
      // Checked before each block of up to 1 MiB, so a cancelled copy stops early and leaves no
      // partial file behind.
      if (ctx.done()) {
        (void)::unlinkat(to, tmp.c_str(), 0);
        return core::fail(core::wrap(*ctx.err(), arrow(src, dst)));
      }
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      // A failed read leaves written false and so shares the clean-up below with a failed write.
      bool written = n > 0;
      // write may take less than it was offered: of 1000 bytes it may take 600, and the next round
      // offers the other 400 from offset 600.
      for (ssize_t off = 0; written && off < n;) {
        ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        written = w > 0;
        off += std::max<ssize_t>(w, 0);
      }
      if (!written) {
        int e = errno;
        (void)::unlinkat(to, tmp.c_str(), 0);
        return core::fail(core::errno_error(arrow(src, dst), e));
      }
    }
    // Done after the last write and before the rename, so the file shows up at its place with its
    // final owner, mode and times.
    take_over_metadata(out.get(), st);
  } else if (S_ISLNK(st.st_mode)) {
    // readlinkat cuts a long target without an error and adds no terminator. A result that fills
    // the buffer may have been cut and is refused: 4095 bytes pass, 4096 do not.
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size())
      return core::fail(core::errno_error(arrow(src, dst), n < 0 ? errno : ENAMETOOLONG));
    target.resize(static_cast<size_t>(n));
    if (::symlinkat(target.c_str(), to, tmp.c_str()) != 0) return core::fail(core::errno_error(arrow(src, dst), errno));
    // The owner only of the link we made: opened without following, and checked to be a link.
    Fd link(::openat(to, tmp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat ls {};
    if (link.ok() && ::fstat(link.get(), &ls) == 0 && S_ISLNK(ls.st_mode))
      (void)::fchownat(link.get(), "", st.st_uid, st.st_gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  } else {
    return core::fail(arrow(src, dst) + ": Dateityp kann nicht ueber Dateisystemgrenzen kopiert werden");
  }
  // Both names are in the same folder, so this rename cannot run into the file system boundary
  // that made the copy necessary.
  if (::renameat(to, tmp.c_str(), to, name.c_str()) != 0) {
    int e = errno;
    (void)::unlinkat(to, tmp.c_str(), 0);
    if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) return core::fail(arrow(src, dst) + ": ein Ordner steht an dieser Stelle");
    return core::fail(core::errno_error(arrow(src, dst), e));
  }
  // The source goes only once the new file is in place. If this fails both exist, and the caller
  // does not count the file.
  if (::unlinkat(from, name.c_str(), 0) != 0) return core::fail(core::errno_error("remove " + src, errno));
  return {};
}

// from and to must be open folders; the two path strings serve messages only. files keeps its
// count when an error ends the walk. The names are read completely before the first move, so
// removing entries does not disturb the listing.
core::Status merge(const core::Context& ctx, int from, int to, const std::string& from_path, const std::string& to_path,
                   int64_t& files) {
  auto names = list(from, from_path);
  if (!names) return core::fail(names.error());
  for (const auto& name : *names) {
    if (ctx.done()) return core::fail(core::wrap(*ctx.err(), "move " + from_path));
    std::string src = join(from_path, name), dst = join(to_path, name);
    struct stat st {};
    // Not following makes a link to a folder count as a non-folder here: the link itself is moved
    // and its target is not entered.
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return core::fail(core::errno_error("stat " + src, errno));
    if (!S_ISDIR(st.st_mode)) {
      // rename replaces a link at the place with the file, never what the link points to.
      if (::renameat(from, name.c_str(), to, name.c_str()) == 0) {
        ++files;
        continue;
      }
      int e = errno;
      if (e == EXDEV) {
        if (auto c = copy_over(ctx, from, to, name, st, src, dst); !c) return c;
        ++files;
        continue;
      }
      if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) return core::fail(arrow(src, dst) + ": ein Ordner steht an dieser Stelle");
      return core::fail(core::errno_error(arrow(src, dst), e));
    }
    Fd sub_from(::openat(from, name.c_str(), kDirFlags));
    if (!sub_from.ok()) return core::fail(core::errno_error("open " + src, errno));
    bool created = false;
    Fd sub_to(::openat(to, name.c_str(), kDirFlags));
    if (!sub_to.ok()) {
      if (errno == ELOOP || errno == ENOTDIR) return core::fail(not_a_folder(src, dst));
      if (errno != ENOENT) return core::fail(core::errno_error(arrow(src, dst), errno));
      // Closed until its content is in place; then it gets the restored copy's mode.
      if (::mkdirat(to, name.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(core::errno_error(arrow(src, dst), errno));
      // mkdirat returns no descriptor, so the folder is opened with the same flags; a link put
      // there in between is refused.
      sub_to = Fd(::openat(to, name.c_str(), kDirFlags));
      if (!sub_to.ok()) {
        if (errno == ELOOP || errno == ENOTDIR) return core::fail(not_a_folder(src, dst));
        return core::fail(core::errno_error(arrow(src, dst), errno));
      }
      created = true;
    }
    if (auto m = merge(ctx, sub_from.get(), sub_to.get(), src, dst, files); !m) return m;
    // Only after the content has moved in: each new entry changes the folder's modification time,
    // and a restored mode without write permission could block the moves.
    if (created) take_over_metadata(sub_to.get(), st);
    // Removes an empty folder only, so an entry that appeared in the source meanwhile causes an
    // error and is not deleted.
    if (::unlinkat(from, name.c_str(), AT_REMOVEDIR) != 0) return core::fail(core::errno_error("remove " + src, errno));
  }
  return {};
}

}  // namespace

std::string defaultRestoreBase() { return agentDataDir() + "/restore-tmp"; }

core::Result<std::string> makeRestoreFolder(const std::string& base, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return core::fail(core::errno_error("create " + base, ec.value()));
  struct stat st {};
  // lstat looks at base itself, so a link is refused even when it points to a folder of the right
  // owner.
  if (::lstat(base.c_str(), &st) != 0) return core::fail(core::errno_error("stat " + base, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return core::fail(base + ": kein Ordner des Agents (Link, Datei oder fremder Besitzer)");
  // 0755 & 077 is 055, so the mode is tightened; 0700 gives 0 and needs no call.
  if ((st.st_mode & 077) != 0 && ::chmod(base.c_str(), 0700) != 0)
    return core::fail(core::errno_error("chmod " + base, errno));
  // mkdir tests and creates in one step, so two restores cannot get the same folder. Only EEXIST
  // leads to the next name, up to name-100.
  for (int i = 1; i <= 100; ++i) {
    std::string path = join(base, i == 1 ? name : name + "-" + std::to_string(i));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return core::fail(core::errno_error("create " + path, errno));
  }
  return core::fail("create " + join(base, name) + ": all names taken");
}

// Both ends are opened before anything moves, so a bad destination leaves the source untouched.
core::Status moveIntoPlace(const core::Context& ctx, const std::string& from, const std::string& to, int64_t& files) {
  auto src = open_dir_nofollow(from);
  if (!src) return core::fail(src.error());
  auto dst = open_dir_nofollow(to);
  if (!dst) return core::fail(dst.error());
  return merge(ctx, src->get(), dst->get(), from, to, files);
}

core::Status relocateRestored(const core::Context& ctx, const std::string& folder, std::string& text) {
  int64_t files = 0;
  auto st = moveIntoPlace(ctx, folder, "/", files);
  // Empty only when the move failed before the first file; a failure after three files still
  // reports those three.
  text = st || files > 0 ? relocationText(files) : "";
  if (!st) return st;
  std::error_code ec;
  // Reached only after a complete move. An error in this removal is ignored, as the files are
  // already in place.
  std::filesystem::remove_all(folder, ec);
  return {};
}

}  // namespace tlx::modules::backup

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/file.h"
#include "platform/instanz.h"

namespace tlx::platform {

namespace {

// Open-file-description locks: held by the descriptor, not by the process, so that no other
// descriptor of the same file that the process closes drops it; and testable without taking.
flock ganze_datei(short art) {
  flock fl{};
  fl.l_type = art;
  fl.l_whence = SEEK_SET;
  return fl;
}

std::optional<ProzessKennung> kennung_von(int fd) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  return KennungLesen(std::string_view(buf, static_cast<size_t>(n)));
}

class LinuxSperre : public Instanzsperre {
 public:
  explicit LinuxSperre(int fd) : fd_(fd) {}
  ~LinuxSperre() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

ProzessKennung EigenerProzess() {
  int64_t pid = ::getpid();
  return {pid, ProzessStart(pid).value_or(0)};
}

std::optional<uint64_t> ProzessStart(int64_t pid) {
  // The 22nd field of /proc/<pid>/stat, counted after the command name, which may hold anything.
  auto stat = core::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  auto zu = stat->rfind(')');
  if (zu == std::string::npos) return std::nullopt;
  size_t pos = zu + 1;
  for (int feld = 2; feld < 22; ++feld) {
    pos = stat->find(' ', pos + 1);
    if (pos == std::string::npos) return std::nullopt;
  }
  uint64_t start = 0;
  const char* anfang = stat->data() + pos + 1;
  const char* ende = stat->data() + stat->size();
  auto [p, ec] = std::from_chars(anfang, ende, start);
  if (ec != std::errc() || p == anfang) return std::nullopt;
  return start;
}

core::Result<std::unique_ptr<Instanzsperre>> InstanzSperrenVersuch(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::fail(core::errno_error("open " + path, errno));
  flock fl = ganze_datei(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    auto halter = kennung_von(fd);
    ::close(fd);
    if (e == EAGAIN || e == EACCES) return core::fail(SperreBelegtFehler(path, halter));
    return core::fail(core::errno_error("lock " + path, e));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  std::string text = KennungText(EigenerProzess());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    int e = errno;
    ::close(fd);
    return core::fail(core::errno_error("write " + path, e));
  }
  return std::make_unique<LinuxSperre>(fd);
}

Sperrtest InstanzPruefen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {errno == ENOENT ? Sperrzustand::frei : Sperrzustand::unbekannt, std::nullopt};
  flock fl = ganze_datei(F_WRLCK);
  Sperrtest t;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    t.zustand = Sperrzustand::unbekannt;
  } else if (fl.l_type == F_UNLCK) {
    t.zustand = Sperrzustand::frei;
  } else {
    t.zustand = Sperrzustand::gehalten;
    t.halter = kennung_von(fd);
  }
  ::close(fd);
  return t;
}

}  // namespace tlx::platform

// The updater's steps that differ per system, on Linux: POSIX files, systemd for the service.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "core/strings.h"
#include "logger/logger.h"
#include "updater/apply.h"
#include "updater/dateien.h"

namespace tlx::updater {

using core::fail;

namespace {
constexpr auto kSystemctlZeit = std::chrono::seconds(30);
}  // namespace

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool vorhanden(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool istDatei(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> ordnerInhalt(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

core::Result<LeseDatei> lesendOeffnen(const std::string& path) {
  LeseDatei f(std::fopen(path.c_str(), "rbe"));
  if (!f) return fail(core::errno_error("open " + path, errno));
  return f;
}

core::Result<std::string> leseBereich(std::FILE* f, unsigned long long off, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(::fileno(f), out.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(core::errno_error("read", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

core::Result<unsigned long long> dateiGroesse(std::FILE* f) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return fail(core::errno_error("stat", errno));
  return static_cast<unsigned long long>(st.st_size);
}

core::Result<NeueDatei> NeueDatei::anlegen(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(core::errno_error("open " + path, errno));
  return NeueDatei(path, fd);
}

NeueDatei::~NeueDatei() {
  if (fd_ >= 0) ::close(fd_);
}

core::Status NeueDatei::schreiben(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(core::errno_error("write " + path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Status NeueDatei::schliessen() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return fail(core::errno_error("close " + path_, errno));
  return {};
}

core::Status ausfuehrbarMachen(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) return fail(core::errno_error("chmod " + path, errno));
  return {};
}

std::string aufgeloest(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

bool zweiterName(const std::string& from, const std::string& to) { return ::link(from.c_str(), to.c_str()) == 0; }

std::vector<std::string> prozessArgumente() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool tryStubbornRemove(const std::string& path, const Ausfuehrer&) {
  // The owner can always delete on Linux: no ownership or permission games, no reboot queue.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  logger::warn("cleanup: Sicherung nicht entfernt, naechster Versuch beim naechsten Start",
               {{"path", path}, {"err", core::errno_error("unlink " + path, errno)}});
  return false;
}

bool Updater::dienstInstalliert(const std::string& name) {
  core::ProcessSpec spec;
  spec.argv = {"systemctl", "show", "--property=LoadState", "--value", "--", name + ".service"};
  spec.timeout = kSystemctlZeit;
  auto r = ausfuehren(core::Context(), spec);
  return r && r->exit_code == 0 && core::trim(r->out) == "loaded";
}

core::Status Updater::startServiceRestartHelper(const std::string& service) {
  if (!gueltigerDienstName(service)) return fail("Dienstname ungueltig: " + service);
  // A transient unit of its own: a child in the agent's cgroup would die with the agent when
  // systemd stops it. The service name is a positional parameter, never part of the script.
  core::ProcessSpec spec;
  spec.argv = {"systemd-run",
               "--unit=" + service + "-neustart-" + nanosJetzt(),
               "--description=Neustart von " + service + " nach Selbst-Update",
               "--collect",
               "--quiet",
               "--",
               "/bin/sh",
               "-c",
               "sleep 3; systemctl stop -- \"$1\"; sleep 5; systemctl start -- \"$1\"; sleep 10; "
               "systemctl start -- \"$1\"",
               "telvarinox-neustart",
               service + ".service"};
  spec.timeout = kSystemctlZeit;
  auto r = ausfuehren(core::Context(), spec);
  if (!r) return fail(core::wrap(r.error(), "systemd-run-Helfer starten"));
  if (r->exit_code != 0) {
    return fail("systemd-run-Helfer starten: exit status " + std::to_string(r->exit_code) + " (" +
                std::string(core::trim(r->out + r->err)) + ")");
  }
  return {};
}

}  // namespace tlx::updater

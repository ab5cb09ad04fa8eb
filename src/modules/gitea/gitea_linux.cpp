// The account Gitea runs as, and the files and processes of a POSIX system.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/strings.h"
#include "modules/gitea/gitea.h"
#include "modules/gitea/gitea_system.h"

namespace tlx::modules::gitea {

namespace {

std::optional<ServiceAccount> lookup(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return ServiceAccount{name, pw.pw_uid, pw.pw_gid};
}

}  // namespace

core::Result<std::optional<ServiceAccount>> serviceAccount(const core::Context& ctx, const Options& opts,
                                                           const std::string& home) {
  if (::geteuid() != 0) return std::optional<ServiceAccount>();
  const std::string& name = opts.service_user;
  if (auto a = lookup(name)) {
    if (a->uid == 0) return core::fail("gitea account " + name + ": is root, which Gitea refuses");
    return std::optional<ServiceAccount>(*a);
  }
  core::ProcessSpec add{.argv = {"useradd", "--system", "--user-group", "--home-dir", home, "--no-create-home",
                                 "--shell", "/usr/sbin/nologin", "--comment", "Gitea (telvarinox-agent)", name},
                        .timeout = std::chrono::minutes(1)};
  auto res = opts.run_tool(ctx, add);
  if (!res) return core::fail(core::wrap(res.error(), "create account " + name));
  if (res->exit_code != 0 || res->term_signal != 0) {
    return core::fail("create account " + name + ": useradd exit status " + std::to_string(res->exit_code) + ": " +
                      std::string(core::trim(res->err)));
  }
  auto a = lookup(name);
  if (!a) return core::fail("create account " + name + ": not found after useradd");
  return std::optional<ServiceAccount>(*a);
}

bool handOverRootFolder(const std::string& dir, const ServiceAccount& account) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == 0) (void)handOver(dir, account);
  return true;
}

core::Status handOver(const std::string& path, const ServiceAccount& account) {
  if (::lchown(path.c_str(), account.uid, account.gid) != 0) return core::fail(core::errno_error("chown " + path, errno));
  return {};
}

std::string binaryFileName() { return "gitea"; }

std::string signalText(int sig) { return "signal: " + std::string(::strsignal(sig)); }

core::Status checkExecutable(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) return core::fail(core::errno_error("start " + path, errno));
  return {};
}

namespace {

class PosixFile : public NewFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  core::Status Write(std::string_view chunk) override {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return core::fail(core::errno_error("write " + path_, errno));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  core::Status Finish(bool executable) override {
    if (::fsync(fd_) != 0) return core::fail(core::errno_error("fsync " + path_, errno));
    if (executable && ::fchmod(fd_, 0755) != 0) return core::fail(core::errno_error("chmod " + path_, errno));
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return core::fail(core::errno_error("close " + path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

core::Result<std::unique_ptr<NewFile>> NewFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::errno_error("open " + path, errno));
  return std::unique_ptr<NewFile>(std::make_unique<PosixFile>(fd, path));
}

}  // namespace tlx::modules::gitea

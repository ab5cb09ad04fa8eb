// The account Gitea runs as.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/strings.h"
#include "modules/gitea/gitea.h"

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

}  // namespace tlx::modules::gitea

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/file.h"
#include "core/strings.h"
#include "modules/monitoring/checks.h"

namespace tlx::modules::monitoring {

namespace {

using steady = std::chrono::steady_clock;

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

core::Status connectTCP(const core::Context& ctx, const std::string& host, int port, steady::time_point deadline) {
  auto fail = [](const std::string& why) { return core::fail(why); };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return fail(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  std::string last = "no address";
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      // Short slices so that a cancelled context ends the wait promptly.
      while (!ctx.done() && steady::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 1, 100)));
        if (n > 0) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
        if (n < 0 && errno != EINTR) {
          err = errno;
          break;
        }
      }
    }
    ::close(fd);
    if (err == 0) return {};
    if (ctx.done()) return fail("cancelled");
    last = err == ETIMEDOUT ? "i/o timeout" : std::string("connect: ") + std::strerror(err);
    if (steady::now() >= deadline) break;
  }
  return fail(last);
}

std::optional<core::ProcessSpec> pingSpec(const std::vector<std::string>& ping_command, const std::string& host,
                                          int secs) {
  core::ProcessSpec spec;
  spec.argv = ping_command;
  // "--": a host that begins with a dash is a host, not an option.
  for (std::string a : {"-c", "1", "-W"}) spec.argv.push_back(a);
  spec.argv.push_back(std::to_string(secs));
  spec.argv.push_back("--");
  spec.argv.push_back(host);
  spec.env_add = {{"LC_ALL", "C"}};
  spec.timeout = std::chrono::seconds(secs + 5);
  spec.max_output = 64 << 10;
  return spec;
}

std::string consoleText(std::string raw) { return raw; }

bool processRunning(const std::string& proc_root, const std::string& name) {
  std::string bare = name;
  if (bare.size() > 4 && core::to_lower(bare.substr(bare.size() - 4)) == ".exe") bare.resize(bare.size() - 4);
  auto matches = [&](std::string_view candidate) { return candidate == name || candidate == bare; };
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) return false;
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } guard{dir};
  while (auto* e = ::readdir(dir)) {
    std::string_view pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string base = proc_root + "/" + std::string(pid);
    if (auto comm = core::read_file(base + "/comm")) {
      std::string_view c = *comm;
      if (c.ends_with('\n')) c.remove_suffix(1);
      if (matches(c)) return true;
    }
    // The kernel name stops at 15 bytes: longer names are found through the command line.
    if (auto cmd = core::read_file(base + "/cmdline"); cmd && !cmd->empty()) {
      if (matches(base_name(std::string_view(cmd->c_str())))) return true;
    }
  }
  return false;
}

std::string volumePath(std::string_view mountpoint) {
  auto low = core::to_lower(core::trim(mountpoint));
  if (low.empty() || low == "c:" || low == "c:\\" || low == "c:/") return "/";
  return std::string(core::trim(mountpoint));
}

ServiceCheckResult ServiceChecker::checkProcess(const core::Context&, const ServiceCheck& c) const {
  // An empty name would be found in any process list.
  if (core::trim(c.ProcessName).empty()) return result(c, "process", "unknown", "no process name configured", 0);
  if (processRunning(env_.proc_root, c.ProcessName))
    return result(c, "process", "ok", "process '" + c.ProcessName + "' is running", 0);
  return result(c, "process", "critical", "process '" + c.ProcessName + "' not found", 0);
}

}  // namespace tlx::modules::monitoring

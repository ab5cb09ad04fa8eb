#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/file.h"
#include "core/strings.h"
#include "platform/linux/systemd.h"

namespace tlx::platform {

namespace {
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}
}  // namespace

bool IsService(bool service_flag, bool invocation_id, std::string_view cgroup, std::string_view unit) {
  if (service_flag) return true;
  if (!invocation_id || unit.empty()) return false;
  for (const auto& zeile : core::split(cgroup, "\n")) {
    // "<id>:<controllers>:<path>": the unified hierarchy (no controllers) or systemd's own (v1).
    auto erster = zeile.find(':');
    auto zweiter = erster == std::string::npos ? std::string::npos : zeile.find(':', erster + 1);
    if (zweiter == std::string::npos) continue;
    std::string_view controller = std::string_view(zeile).substr(erster + 1, zweiter - erster - 1);
    if (!controller.empty() && controller != "name=systemd") continue;
    std::string_view pfad = core::trim(std::string_view(zeile).substr(zweiter + 1));
    auto slash = pfad.rfind('/');
    if (slash != std::string_view::npos && pfad.substr(slash + 1) == unit) return true;
  }
  return false;
}

bool IsService(bool service_flag) {
  if (service_flag) return true;
  bool invocation_id = std::getenv("INVOCATION_ID") != nullptr;
  if (!invocation_id) return false;
  auto cgroup = core::read_file("/proc/self/cgroup", 64 << 10);
  return IsService(false, true, cgroup.value_or(""), std::string(kDienstName) + ".service");
}

core::Status CatchStopSignals() {
  static std::once_flag once;
  static core::Status ergebnis;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      ergebnis = core::fail(core::errno_error("stop-signale nicht abfangbar: pipe2", errno));
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  return ergebnis;
}

std::string WaitForStopSignal(const core::Context& ctx) {
  if (g_signal_pipe[0] < 0) {
    ctx.wait();
    return {};
  }
  // Without an eventfd to wake it, the wait looks at the context every 100 ms: the signals stay caught.
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core::CancelRegistration reg;
  if (efd >= 0) {
    reg = ctx.on_cancel([efd] {
      uint64_t one = 1;
      (void)!::write(efd, &one, sizeof one);
    });
  }
  std::string name;
  while (name.empty() && !ctx.done()) {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {efd, POLLIN, 0}};
    int n = ::poll(fds, efd >= 0 ? 2 : 1, efd >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      unsigned char sig = 0;
      if (::read(g_signal_pipe[0], &sig, 1) == 1) name = sig == SIGINT ? "interrupt" : "terminated";
    }
  }
  reg.reset();
  if (efd >= 0) ::close(efd);
  return name;
}

}  // namespace tlx::platform

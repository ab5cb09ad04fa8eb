#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/service.h"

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

bool IsService() {
  // systemd marks the processes of its units; the parent of a system service is PID 1.
  return std::getenv("INVOCATION_ID") != nullptr && ::getppid() == 1;
}

void CatchStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

std::string WaitForStopSignal(const core::Context& ctx) {
  if (g_signal_pipe[0] < 0) {
    ctx.wait();
    return {};
  }
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    ctx.wait();
    return {};
  }
  auto reg = ctx.on_cancel([efd] {
    uint64_t one = 1;
    (void)!::write(efd, &one, sizeof one);
  });
  std::string name;
  while (name.empty() && !ctx.done()) {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {efd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      unsigned char sig = 0;
      if (::read(g_signal_pipe[0], &sig, 1) == 1) name = sig == SIGINT ? "interrupt" : "terminated";
    }
  }
  reg.reset();
  ::close(efd);
  return name;
}

}  // namespace tlx::platform

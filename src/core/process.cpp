#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "core/file.h"
#include "core/timefmt.h"

extern char** environ;

namespace tlx::core {

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDrainAfterExit{200};
// Without a pidfd (old kernel, seccomp) the child's exit is polled this often.
constexpr milliseconds kExitPollFallback{50};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Keeps fds off 0..2 so that dup2 onto the child's stdio cannot clobber a pipe end when
// we were started with some of our own stdio closed.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
  Pipe p{Fd(above_stdio(fds[0])), Fd(above_stdio(fds[1]))};
  if (!p.read || !p.write) return fail(errno_error("pipe", errno));
  return p;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The child's stdio: an fd of ours, or /dev/null for -1.
struct Stdio {
  int in = -1, out = -1, err = -1;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

// The child's argument and environment vectors, built before the child exists.
struct ExecVectors {
  std::vector<std::string> env;
  std::vector<char*> argv, envp;
  explicit ExecVectors(const ProcessSpec& proc) {
    if (!proc.clear_env) {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv(*e);
        if (!proc.env_add.contains(std::string(kv.substr(0, kv.find('='))))) env.emplace_back(kv);
      }
    }
    for (const auto& [k, v] : proc.env_add) env.push_back(k + "=" + v);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : proc.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
  }
};

// For what posix_spawn cannot set up (umask, another account). Between fork and exec the child
// makes only async-signal-safe calls; why it could not exec comes back through a pipe.
Result<pid_t> spawn_forked(const ProcessSpec& proc, short flags, Stdio io) {
  const std::string& name = proc.argv.front();
  // Found through our PATH, as posix_spawnp does, not through the child's.
  std::string path = name.find('/') != std::string::npos ? name : find_in_path(name);
  if (path.empty()) return fail(errno_error("start " + name, ENOENT));
  ExecVectors v(proc);
  auto report = make_pipe();
  if (!report) return fail(report.error());
  const int report_fd = report->write.get();
  const char* cwd = proc.cwd.empty() ? nullptr : proc.cwd.c_str();
  const std::array<int, 3> fds{io.in, io.out, io.err};
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 1 << 20) max_fd = 1 << 16;

  pid_t pid = ::fork();
  if (pid < 0) return fail(errno_error("start " + name, errno));
  if (pid == 0) {
    auto die = [report_fd](int e) {
      (void)!::write(report_fd, &e, sizeof e);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if ((flags & POSIX_SPAWN_SETSID) && ::setsid() < 0) die(errno);
    if ((flags & POSIX_SPAWN_SETPGROUP) && ::setpgid(0, 0) != 0) die(errno);
    for (int target = 0; target < 3; ++target) {
      int fd = fds[static_cast<size_t>(target)];
      if (fd < 0) {
        fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) die(errno);
      }
      if (fd != target && ::dup2(fd, target) < 0) die(errno);
    }
    // report_fd is close-on-exec; everything else of ours goes now.
    bool closed = report_fd == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd) - 1, 0u) == 0;
    closed = closed && ::syscall(SYS_close_range, static_cast<unsigned>(report_fd) + 1, ~0u, 0u) == 0;
    if (!closed) {
      for (int fd = 3; fd < max_fd; ++fd) {
        if (fd != report_fd) ::close(fd);
      }
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) die(errno);
    if (proc.umask) ::umask(*proc.umask);
    if (proc.run_as) {
      gid_t gid = proc.run_as->gid;
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(proc.run_as->uid) != 0) die(errno ? errno : EPERM);
      if (proc.run_as->uid != 0 && (::geteuid() == 0 || ::getuid() == 0)) die(EPERM);
    }
    ::execve(path.c_str(), v.argv.data(), v.envp.data());
    die(errno);
  }
  report->write.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(errno_error("start " + name, err));
  }
  return pid;
}

Result<pid_t> spawn(const ProcessSpec& proc, short flags, Stdio io) {
  if (proc.umask || proc.run_as) return spawn_forked(proc, flags, io);
  const std::string& name = proc.argv.front();
  SpawnSetup s;
  // The child must not inherit a thread's blocked signals or our ignored SIGPIPE.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  int rc =
      posix_spawnattr_setflags(&s.attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &pipe_only);
  if (rc == 0 && (flags & POSIX_SPAWN_SETPGROUP)) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  const std::array<int, 3> fds{io.in, io.out, io.err};
  for (int target = 0; target < 3 && rc == 0; ++target) {
    int fd = fds[static_cast<size_t>(target)];
    rc = fd >= 0
             ? posix_spawn_file_actions_adddup2(&s.actions, fd, target)
             : posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0 && !proc.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, proc.cwd.c_str());
  if (rc != 0) return fail(errno_error("start " + name, rc));

  ExecVectors v(proc);
  pid_t pid = 0;
  rc = posix_spawnp(&pid, name.c_str(), &s.actions, &s.attr, v.argv.data(), v.envp.data());
  if (rc != 0) return fail(errno_error("start " + name, rc));
  return pid;
}

// A started child: killed with its group and reaped on every way out, exceptions included.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      kill_group(SIGKILL);
      wait();
    }
  }
  // The child itself too, in case it left the group.
  void kill_group(int sig) const {
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
  }
  // Leaves an exited child unreaped: as a zombie it keeps its pid, so the group id cannot
  // be reused before we are done signalling it.
  // ECHILD counts as exited: with SIGCHLD ignored somewhere, the kernel reaps by itself.
  bool exited() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid != 0;
  }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct OutStream {
  Fd fd;
  bool is_stderr = false;
  std::string* sink = nullptr;
  bool* truncated = nullptr;
  std::string line;  // a partial line waiting for its '\n'
};

class Pump {
 public:
  explicit Pump(const ProcessSpec& proc) : proc_(proc) {}

  void feed(OutStream& s, std::string_view data) {
    if (proc_.on_data) proc_.on_data(data, s.is_stderr);
    if (proc_.capture) {
      size_t room = proc_.max_output - std::min(s.sink->size(), proc_.max_output);
      s.sink->append(data.substr(0, room));
      if (data.size() > room) *s.truncated = true;
    }
    if (!proc_.on_line) return;
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      if (s.line.empty()) {
        proc_.on_line(data.substr(start, nl - start), s.is_stderr);
      } else {
        s.line.append(data.substr(start, nl - start));
        flush_line(s);
      }
    }
    s.line.append(data.substr(start));
    // An endless line must not grow without bound.
    if (s.line.size() > proc_.max_output) flush_line(s);
  }

  void flush_line(OutStream& s) {
    if (proc_.on_line && !s.line.empty()) proc_.on_line(s.line, s.is_stderr);
    s.line.clear();
  }

  // Reads what is there; closes the stream at its end.
  void read_some(OutStream& s) {
    char buf[16384];
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      feed(s, std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      s.fd.reset();
      flush_line(s);
    }
  }

 private:
  const ProcessSpec& proc_;
};

int poll_timeout(steady::time_point now, std::initializer_list<std::optional<steady::time_point>> wakes,
                 bool have_pidfd) {
  auto next = steady::time_point::max();
  for (const auto& w : wakes)
    if (w) next = std::min(next, *w);
  if (!have_pidfd) next = std::min(next, now + kExitPollFallback);
  if (next == steady::time_point::max()) return -1;
  auto ms = std::chrono::ceil<milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

std::mutex detached_mu;
std::vector<pid_t> detached_pids;

}  // namespace

void init_process_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

Result<ProcessResult> run_process(const Context& ctx, const ProcessSpec& proc) {
  init_process_once();
  if (proc.argv.empty()) return fail("start: no program given");
  const std::string& name = proc.argv.front();
  if (auto e = ctx.err()) return fail(wrap(*e, "run " + name));

  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  Pipe in_pipe;
  if (!proc.stdin_data.empty()) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in_pipe = std::move(*p);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(errno_error("eventfd", errno));

  auto pid = spawn(proc, POSIX_SPAWN_SETPGROUP, {in_pipe.read.get(), out_pipe->write.get(), err_pipe->write.get()});
  if (!pid) return fail(pid.error());
  Child child(*pid);
  out_pipe->write.reset();
  err_pipe->write.reset();
  in_pipe.read.reset();
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

  ProcessResult res;
  std::array<OutStream, 2> streams{OutStream{std::move(out_pipe->read), false, &res.out, &res.out_truncated, {}},
                                   OutStream{std::move(err_pipe->read), true, &res.err, &res.err_truncated, {}}};
  for (auto& s : streams) set_nonblocking(s.fd.get());
  Fd in = std::move(in_pipe.write);
  size_t in_off = 0;
  if (in) set_nonblocking(in.get());
  Pump pump(proc);

  auto reg = ctx.on_cancel([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  enum class Ending { none, cancelled, timed_out };
  Ending ending = Ending::none;
  std::optional<steady::time_point> timeout_at;
  if (proc.timeout) timeout_at = steady::now() + *proc.timeout;
  std::optional<steady::time_point> kill_at;      // SIGKILL due after the grace
  std::optional<steady::time_point> drain_until;  // set once the child has exited
  auto streams_open = [&] { return streams[0].fd || streams[1].fd; };

  std::vector<pollfd> pfds;
  for (;;) {
    pfds.clear();
    auto watch = [&](const Fd& fd, short events) {
      if (fd) pfds.push_back({fd.get(), events, 0});
      return fd ? static_cast<int>(pfds.size()) - 1 : -1;
    };
    int wake_i = ending == Ending::none ? watch(wake, POLLIN) : -1;
    if (!drain_until) watch(pidfd, POLLIN);
    std::array<int, 2> stream_i{watch(streams[0].fd, POLLIN), watch(streams[1].fd, POLLIN)};
    int in_i = watch(in, POLLOUT);

    auto now = steady::now();
    int ms = poll_timeout(now, {ending == Ending::none ? timeout_at : std::nullopt, kill_at, drain_until},
                          static_cast<bool>(pidfd));
    if (::poll(pfds.data(), pfds.size(), ms) < 0 && errno != EINTR) return fail(errno_error("poll", errno));
    now = steady::now();
    auto ready = [&](int i) { return i >= 0 && pfds[static_cast<size_t>(i)].revents != 0; };

    if (ending == Ending::none) {
      if (ready(wake_i))
        ending = Ending::cancelled;
      else if (timeout_at && now >= *timeout_at)
        ending = Ending::timed_out;
      if (ending != Ending::none) {
        bool graceful = proc.kill_grace > steady::duration::zero();
        child.kill_group(graceful ? SIGTERM : SIGKILL);
        if (graceful) kill_at = now + proc.kill_grace;
      }
    }
    if (kill_at && now >= *kill_at) {
      child.kill_group(SIGKILL);
      kill_at.reset();
    }
    for (size_t i = 0; i < streams.size(); ++i)
      if (ready(stream_i[i])) pump.read_some(streams[i]);
    if (ready(in_i)) {
      std::string_view rest = std::string_view(proc.stdin_data).substr(in_off);
      ssize_t n = ::write(in.get(), rest.data(), std::min<size_t>(rest.size(), 65536));
      if (n > 0) in_off += static_cast<size_t>(n);
      // EPIPE: the child does not want the rest.
      if (in_off == proc.stdin_data.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
    }
    if (!drain_until && child.exited()) drain_until = now + kDrainAfterExit;
    if (drain_until && (!streams_open() || now >= *drain_until)) break;
  }

  // Whatever is left of the group: a grandchild still holding our pipes, or the rest of a
  // group we were told to end.
  if (ending != Ending::none || streams_open()) child.kill_group(SIGKILL);
  int status = child.wait();
  if (ending == Ending::cancelled) return fail(wrap(ctx.err().value_or(cancelled_error()), "run " + name));
  if (ending == Ending::timed_out) {
    return fail("process timed out after " + duration_text(*proc.timeout), ErrorKind::timeout);
  }
  for (auto& s : streams) pump.flush_line(s);
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

Result<pid_t> start_detached(const ProcessSpec& proc) {
  init_process_once();
  if (proc.argv.empty()) return fail("start: no program given");
  std::lock_guard lk(detached_mu);
  // Children that ended since the last call are reaped here; until then (or until we
  // exit and they pass to init) they stay zombies. posix_spawn offers no double fork.
  std::erase_if(detached_pids, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
  auto pid = spawn(proc, POSIX_SPAWN_SETSID, {});
  if (!pid) return fail(pid.error());
  detached_pids.push_back(*pid);
  return *pid;
}

}  // namespace tlx::core

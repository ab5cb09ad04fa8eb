// Runs a program under ptrace with a breakpoint on the first byte of each of its functions and
// writes, when it ends, the functions it ran in the order they first ran. Each breakpoint is
// taken out when it is hit, so a function costs one stop however often it runs.
//
//   TLX_TRACE_BIN=<program> TLX_TRACE_FUNCTIONS=<file> TLX_TRACE_OUT=<file> function_order_trace [args...]
//
// TLX_TRACE_FUNCTIONS holds the functions' addresses relative to the program's first mapping
// (nm's values), one hex number a line; TLX_TRACE_OUT gets those that ran, in that order. When
// the function at TLX_TRACE_MARK (an offset as above: the one that ends the start,
// core::release_mapped_file_pages) runs, every breakpoint is set again, and TLX_TRACE_OUT.again
// gets the functions that ran from then on, in the order they ran. The
// program is copied beside this tracer as agent.real first and run from there, so that a
// program that finds its files beside itself (the agent) finds this tracer's folder. Threads
// and the children it starts are traced as well (a child until it runs another program).
// SIGTERM and SIGINT are passed on to the program; the tracer exits with the program's status.
#include <fcntl.h>
#include <linux/limits.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t forward_signal = 0;
void on_signal(int sig) { forward_signal = sig; }

unsigned long load_base(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      return std::stoul(line.substr(0, line.find('-')), nullptr, 16);
  }
  return 0;
}

int open_mem(pid_t pid) { return ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC); }

// The memory of one address space: the program's (shared by its threads and vfork children),
// or a forked child's copy until it runs another program.
struct Memory {
  explicit Memory(pid_t pid) : fd(open_mem(pid)) {}
  ~Memory() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace

int main(int argc, char** argv) {
  const char* bin = std::getenv("TLX_TRACE_BIN");
  const char* functions = std::getenv("TLX_TRACE_FUNCTIONS");
  const char* out = std::getenv("TLX_TRACE_OUT");
  const char* mark = std::getenv("TLX_TRACE_MARK");
  if (bin == nullptr || functions == nullptr || out == nullptr) {
    std::fprintf(stderr, "usage: TLX_TRACE_BIN=... TLX_TRACE_FUNCTIONS=... TLX_TRACE_OUT=... %s [args...]\n", argv[0]);
    return 2;
  }
  std::vector<unsigned long> offsets;
  {
    std::ifstream in(functions);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) offsets.push_back(std::stoul(line, nullptr, 16));
  }
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 1;
  const std::string target = (std::filesystem::path(self).parent_path() / "agent.real").string();
  std::error_code ec;
  std::filesystem::copy_file(bin, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "copy %s: %s\n", bin, ec.message().c_str());
    return 1;
  }

  pid_t main_pid = ::fork();
  if (main_pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    std::vector<char*> av{const_cast<char*>(target.c_str())};
    for (int i = 1; i < argc; ++i) av.push_back(argv[i]);
    av.push_back(nullptr);
    ::execv(target.c_str(), av.data());
    ::_exit(127);
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  int status = 0;
  if (::waitpid(main_pid, &status, 0) != main_pid || !WIFSTOPPED(status)) return 1;  // stopped after exec
  ::ptrace(PTRACE_SETOPTIONS, main_pid, nullptr,
           PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);

  auto program = std::make_shared<Memory>(main_pid);
  const unsigned long base = load_base(main_pid, target);
  const unsigned long mark_addr = mark != nullptr ? base + std::stoul(mark, nullptr, 16) : 0;
  std::map<unsigned long, unsigned char> original;  // breakpoint address -> the byte it replaced
  for (unsigned long off : offsets) {
    unsigned long addr = base + off;
    unsigned char byte = 0;
    if (original.count(addr) || ::pread(program->fd, &byte, 1, static_cast<off_t>(addr)) != 1) continue;
    const unsigned char trap = 0xCC;
    if (::pwrite(program->fd, &trap, 1, static_cast<off_t>(addr)) == 1) original.emplace(addr, byte);
  }
  std::map<pid_t, std::shared_ptr<Memory>> memory_of{{main_pid, program}};
  // A new thread or child stops once before it runs; it waits until its parent's event says
  // whose memory it has.
  std::set<pid_t> announced, stopped_unannounced;
  std::vector<unsigned long> hits, hits_again;
  std::set<unsigned long> hit_set, hit_again_set;
  bool second = false;
  ::ptrace(PTRACE_CONT, main_pid, nullptr, nullptr);

  int exit_status = 1;
  for (;;) {
    if (forward_signal != 0) {
      ::kill(main_pid, forward_signal);
      forward_signal = 0;
    }
    pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      memory_of.erase(pid);
      if (pid == main_pid) {
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    int inject = 0;
    if (sig == SIGTRAP && event != 0) {
      unsigned long msg = 0;
      ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &msg);
      const auto child = static_cast<pid_t>(msg);
      auto parent = memory_of.count(pid) ? memory_of[pid] : nullptr;
      if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_FORK) {
        memory_of[child] = event == PTRACE_EVENT_FORK ? std::make_shared<Memory>(child) : parent;
        if (stopped_unannounced.erase(child)) {
          ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
        } else {
          announced.insert(child);
        }
      } else if (event == PTRACE_EVENT_EXEC && pid != main_pid) {
        memory_of.erase(pid);
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        continue;
      }
    } else if (sig == SIGTRAP) {
      user_regs_struct regs{};
      ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      const unsigned long at = regs.rip - 1;
      auto mem = memory_of.find(pid);
      auto orig = original.find(at);
      if (mem != memory_of.end() && mem->second && orig != original.end()) {
        // Also when another thread took it out already: the byte is the same.
        (void)::pwrite(mem->second->fd, &orig->second, 1, static_cast<off_t>(at));
        regs.rip = at;
        ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        if (hit_set.insert(at).second) hits.push_back(at);
        if (second && hit_again_set.insert(at).second) hits_again.push_back(at);
        if (!second && at == mark_addr) {
          // While the program runs: a thread that meets a breakpoint being set stops on it as on any.
          second = true;
          const unsigned char trap = 0xCC;
          for (const auto& [addr, byte] : original)
            if (addr != at) (void)::pwrite(program->fd, &trap, 1, static_cast<off_t>(addr));
        }
      } else {
        inject = sig;
      }
    } else if (sig == SIGSTOP && !memory_of.count(pid)) {
      stopped_unannounced.insert(pid);
      continue;
    } else if (sig == SIGSTOP && announced.erase(pid)) {
      inject = 0;
    } else {
      inject = sig;
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(inject)));
  }

  std::ofstream o(out);
  for (unsigned long a : hits) o << std::hex << (a - base) << "\n";
  if (second) {
    std::ofstream o2(std::string(out) + ".again");
    for (unsigned long a : hits_again) o2 << std::hex << (a - base) << "\n";
  }
  return exit_status;
}

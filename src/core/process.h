#pragma once
// Child processes that end with their context, together with everything they started.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/context.h"
#include "core/error.h"

namespace tlx::core {

// Members all have initializers so that designated initializers name only what they change.
struct ProcessSpec {
  std::vector<std::string> argv{};               // argv[0] is looked up in PATH
  std::map<std::string, std::string> env_add{};  // added to, or overriding, the inherited environment
  bool clear_env = false;                        // start from an empty environment (env_add only)
  std::string cwd{};                             // empty: ours
  std::string stdin_data{};                      // written, then stdin is closed; empty: /dev/null
  std::optional<std::chrono::steady_clock::duration> timeout{};
  // On cancel or timeout: SIGTERM to the process group, SIGKILL after this; 0: SIGKILL at once.
  // Windows: CTRL_C on the child's console, then its job is ended.
  std::chrono::steady_clock::duration kill_grace{0};
  size_t max_output = 16 << 20;  // per stream; the excess is dropped and flagged
  // Called on the calling thread for every line (without '\n'), also for a last line without one.
  std::function<void(std::string_view line, bool is_stderr)> on_line{};
  // Called on the calling thread with every chunk as it was read, before on_line; for readers
  // that split lines by rules of their own.
  std::function<void(std::string_view chunk, bool is_stderr)> on_data{};
  bool capture = true;  // keep the output in ProcessResult::out / err
  // POSIX only (ignored on Windows, where folders' ACLs decide): the child's umask, and the
  // account it runs as, with that group alone as its groups. Setting either starts the child
  // through fork rather than posix_spawn, which offers neither.
  std::optional<mode_t> umask{};
  struct Account {
    uint32_t uid = 0;
    uint32_t gid = 0;
  };
  std::optional<Account> run_as{};
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int term_signal = 0;
  std::string out, err;
  bool out_truncated = false, err_truncated = false;
};

// Runs a program to its end. A non-zero exit is a result, not an error. Errors:
// "start <argv0>: <reason>" (errno kept; not_found for a missing program), the context's
// error wrapped as "run <argv0>: ..." when it ends first, or ErrorKind::timeout
// "process timed out after <d>" when proc.timeout passes. In both of the latter cases the
// child's whole process group has been killed and reaped by the time this returns.
// Once the child itself has exited, pipes still held open by something it left behind are
// read for at most 200 ms more; then its process group is killed.
Result<ProcessResult> run_process(const Context& ctx, const ProcessSpec& proc);

// Starts a program in a session of its own with stdin/stdout/stderr on /dev/null and does
// not wait for it; returns its process id. timeout, on_line and stdin_data do not apply.
Result<pid_t> start_detached(const ProcessSpec& proc);

// Sets SIGPIPE to ignored for the whole process, once: a peer that goes away (a child that
// does not read its stdin, a closed TLS socket) must give EPIPE, not end the agent.
// run_process and the HTTP client call it; children get SIGPIPE back at its default.
void init_process_once();

}  // namespace tlx::core

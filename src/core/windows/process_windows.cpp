// Child processes of core/process.h on Win32. A job object stands in for the process group: the
// child and everything it starts are ended together, and closing the job ends what is left.
// Anonymous pipes have no overlapped reads, so each output stream has a reader thread; ending the
// job closes every writer and so ends the readers.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/file.h"
#include "core/process.h"
#include "core/timefmt.h"
#include "core/windows/win32.h"

namespace tlx::core {

using win32::Handle;
using win32::widen;
using win32::win_error;

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDrainAfterExit{200};

// A console program is asked to end with CTRL_C on its console. A windowless child has a console
// of its own, which only a process attached to it can signal: this executable, started again as
// "<exe> <kCtrlCRole> <pid>", attaches there, sends it and exits.
constexpr wchar_t kCtrlCRole[] = L"--tlx-console-ctrl-c";
constexpr milliseconds kCtrlCHelperWait{5000};

[[maybe_unused]] const bool ctrl_c_role = [] {
  std::wstring_view line = ::GetCommandLineW();
  size_t at = line.rfind(std::wstring(L" ") + kCtrlCRole + L" ");
  if (at == std::wstring_view::npos) return false;
  std::wstring_view digits = line.substr(at + std::wcslen(kCtrlCRole) + 2);
  if (digits.empty() || digits.find_first_not_of(L"0123456789") != std::wstring_view::npos) return false;
  DWORD pid = static_cast<DWORD>(std::wcstoul(digits.data(), nullptr, 10));
  ::FreeConsole();
  if (pid == 0 || !::AttachConsole(pid)) ::ExitProcess(2);
  ::SetConsoleCtrlHandler(nullptr, TRUE);  // not for us
  ::ExitProcess(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 0 : 3);
  return true;
}();

// Sends CTRL_C to the console of pid; false when it could not be delivered.
bool send_ctrl_c(DWORD pid) {
  std::wstring exe = widen(executable_path());
  if (exe.empty()) return false;
  std::wstring cmd = L"\"" + exe + L"\" " + kCtrlCRole + L" " + std::to_wstring(pid);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
    return false;
  Handle process(pi.hProcess), thread(pi.hThread);
  auto until = steady::now() + kCtrlCHelperWait;
  while (::WaitForSingleObject(process.get(), 20) == WAIT_TIMEOUT) {
    if (steady::now() >= until) {
      ::TerminateProcess(process.get(), 1);
      return false;
    }
  }
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  return code == 0;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') cmd.append(backslashes * 2 + 1, L'\\');
    else cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) cmd += L' ';
    append_quoted(cmd, widen(argv[i]));
  }
  return cmd;
}

// A sorted, double-NUL-terminated environment block, as CreateProcessW wants it.
std::wstring environment_block(const ProcessSpec& proc) {
  std::map<std::wstring, std::wstring> vars;
  if (!proc.clear_env) {
    wchar_t* env = ::GetEnvironmentStringsW();
    for (const wchar_t* e = env; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring_view kv(e);
      // "=C:=C:\dir" entries keep the drive's current directory: the '=' after the first character.
      size_t eq = kv.find(L'=', 1);
      if (eq != std::wstring_view::npos) vars[std::wstring(kv.substr(0, eq))] = std::wstring(kv.substr(eq + 1));
    }
    if (env != nullptr) ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : proc.env_add) {
    // Names are case-insensitive here: an override replaces any spelling of it.
    std::wstring wk = widen(k);
    std::erase_if(vars, [&](const auto& kv) { return _wcsicmp(kv.first.c_str(), wk.c_str()) == 0; });
    vars[wk] = widen(v);
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += k + L"=" + v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

struct Pipe {
  Handle read, write;
};

// Our end is not inherited; the child's end is.
Result<Pipe> make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return fail(win_error("pipe", ::GetLastError()));
  Pipe p{Handle(r), Handle(w)};
  ::SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0);
  return p;
}

Result<Handle> null_device(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return fail(win_error("open NUL", ::GetLastError()));
  return h;
}

struct Started {
  Handle process;
  DWORD pid = 0;
};

Result<Started> spawn(const ProcessSpec& proc, HANDLE in, HANDLE out, HANDLE err, DWORD flags, HANDLE job) {
  const std::string& name = proc.argv.front();
  std::string exe = find_in_path(name);
  if (exe.empty()) return fail(errno_error("start " + name, ENOENT));
  std::wstring cmd = command_line(proc.argv);
  std::wstring env = environment_block(proc);
  std::wstring cwd = widen(proc.cwd);

  // Exactly the three stdio handles are inherited, nothing else of ours.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    return fail(win_error("start " + name, ::GetLastError()));
  HANDLE inherit[3] = {in, out, err};
  size_t n_inherit = (out == err) ? 2 : 3;
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, n_inherit * sizeof(HANDLE),
                              nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(widen(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                                 CREATE_NO_WINDOW,
                             env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  DWORD e = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return fail(win_error("start " + name, e));
  Handle thread(pi.hThread);
  Started s{Handle(pi.hProcess), pi.dwProcessId};
  // In the job before its first instruction, so that nothing it starts escapes.
  if (job != nullptr && !::AssignProcessToJobObject(job, s.process.get())) {
    e = ::GetLastError();
    ::TerminateProcess(s.process.get(), 1);
    return fail(win_error("start " + name, e));
  }
  ::ResumeThread(thread.get());
  return s;
}

class Pump {
 public:
  explicit Pump(const ProcessSpec& proc) : proc_(proc) {}
  std::mutex mu;  // callbacks run on the calling thread only; readers hand chunks over

  void feed(bool is_stderr, std::string_view data, std::string& sink, bool& truncated, std::string& line) {
    if (proc_.on_data) proc_.on_data(data, is_stderr);
    if (proc_.capture) {
      size_t room = proc_.max_output - std::min(sink.size(), proc_.max_output);
      sink.append(data.substr(0, room));
      if (data.size() > room) truncated = true;
    }
    if (!proc_.on_line) return;
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      line.append(data.substr(start, nl - start));
      flush(is_stderr, line);
    }
    line.append(data.substr(start));
    if (line.size() > proc_.max_output) flush(is_stderr, line);
  }
  void flush(bool is_stderr, std::string& line) {
    if (proc_.on_line && !line.empty()) proc_.on_line(line, is_stderr);
    line.clear();
  }

 private:
  const ProcessSpec& proc_;
};

// Chunks read by the reader threads, handed to the calling thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> chunks;
  int open = 2;
};

void read_stream(HANDLE h, bool is_stderr, Inbox& box) {
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    std::lock_guard lk(box.mu);
    box.chunks.emplace_back(is_stderr, std::string(buf, n));
    box.cv.notify_all();
  }
  std::lock_guard lk(box.mu);
  --box.open;
  box.cv.notify_all();
}

}  // namespace

void init_process_once() {}

Result<ProcessResult> run_process(const Context& ctx, const ProcessSpec& proc) {
  if (proc.argv.empty()) return fail("start: no program given");
  const std::string& name = proc.argv.front();
  if (auto e = ctx.err()) return fail(wrap(*e, "run " + name));

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return fail(win_error("start " + name, ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  auto out_pipe = make_pipe(false);
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe(false);
  if (!err_pipe) return fail(err_pipe.error());
  Pipe in_pipe;
  Handle in_null;
  if (!proc.stdin_data.empty()) {
    auto p = make_pipe(true);
    if (!p) return fail(p.error());
    in_pipe = std::move(*p);
  } else {
    auto n = null_device(false);
    if (!n) return fail(n.error());
    in_null = std::move(*n);
  }
  auto child = spawn(proc, in_pipe.read.valid() ? in_pipe.read.get() : in_null.get(), out_pipe->write.get(),
                     err_pipe->write.get(), 0, job.get());
  if (!child) return fail(child.error());
  out_pipe->write.reset();
  err_pipe->write.reset();
  in_pipe.read.reset();
  in_null.reset();

  Inbox box;
  std::thread out_reader(read_stream, out_pipe->read.get(), false, std::ref(box));
  std::thread err_reader(read_stream, err_pipe->read.get(), true, std::ref(box));
  // A child that does not read its stdin must not hold us: the writer is a thread of its own
  // and ends when the job ends (the read end goes away).
  std::thread in_writer;
  if (in_pipe.write.valid()) {
    // It owns the write end: closing it after the last byte is the child's end of input.
    in_writer = std::thread([h = Handle(in_pipe.write.release()), &data = proc.stdin_data] {
      std::string_view rest = data;
      while (!rest.empty()) {
        DWORD n = 0;
        if (!::WriteFile(h.get(), rest.data(), static_cast<DWORD>(std::min<size_t>(rest.size(), 65536)), &n, nullptr))
          break;
        rest.remove_prefix(n);
      }
    });
  }
  auto end_job = [&] { ::TerminateJobObject(job.get(), 1); };
  struct Joiner {
    std::function<void()> fn;
    ~Joiner() { fn(); }
  } joiner{[&] {
    if (in_writer.joinable()) {
      end_job();
      in_writer.join();
    }
    if (out_reader.joinable() || err_reader.joinable()) end_job();
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }};

  Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto reg = ctx.on_cancel([h = wake.get()] { ::SetEvent(h); });

  ProcessResult res;
  Pump pump(proc);
  std::string lines[2];
  enum class Ending { none, cancelled, timed_out };
  Ending ending = Ending::none;
  std::optional<steady::time_point> timeout_at;
  if (proc.timeout) timeout_at = steady::now() + *proc.timeout;
  std::optional<steady::time_point> drain_until;
  auto kill_at = steady::time_point::max();  // after a grace
  bool exited = false;

  for (;;) {
    std::vector<std::pair<bool, std::string>> chunks;
    int open = 0;
    {
      std::unique_lock lk(box.mu);
      box.cv.wait_for(lk, milliseconds(20), [&] { return !box.chunks.empty() || box.open == 0; });
      chunks.swap(box.chunks);
      open = box.open;
    }
    for (auto& [is_err, data] : chunks)
      pump.feed(is_err, data, is_err ? res.err : res.out, is_err ? res.err_truncated : res.out_truncated,
                lines[is_err ? 1 : 0]);
    auto now = steady::now();
    if (ending == Ending::none) {
      if (::WaitForSingleObject(wake.get(), 0) == WAIT_OBJECT_0)
        ending = Ending::cancelled;
      else if (timeout_at && now >= *timeout_at)
        ending = Ending::timed_out;
      if (ending != Ending::none) {
        // Asked first (with a grace), killed at once when it cannot be asked.
        bool asked = proc.kill_grace > steady::duration::zero() && !exited &&
                     send_ctrl_c(child->pid);
        if (asked) kill_at = steady::now() + proc.kill_grace;
        else end_job();
      }
    } else if (now >= kill_at) {
      kill_at = steady::time_point::max();
      end_job();
    }
    if (!exited && ::WaitForSingleObject(child->process.get(), 0) == WAIT_OBJECT_0) {
      exited = true;
      drain_until = now + kDrainAfterExit;
    }
    if (exited && (open == 0 || now >= *drain_until)) break;
  }
  // Whatever is left of the job: something still holding our pipes.
  end_job();
  out_reader.join();
  err_reader.join();
  {
    std::lock_guard lk(box.mu);
    for (auto& [is_err, data] : box.chunks)
      pump.feed(is_err, data, is_err ? res.err : res.out, is_err ? res.err_truncated : res.out_truncated,
                lines[is_err ? 1 : 0]);
    box.chunks.clear();
  }
  if (ending == Ending::cancelled) return fail(wrap(ctx.err().value_or(cancelled_error()), "run " + name));
  if (ending == Ending::timed_out) return fail("process timed out after " + duration_text(*proc.timeout), ErrorKind::timeout);
  pump.flush(false, lines[0]);
  pump.flush(true, lines[1]);
  DWORD code = 0;
  ::GetExitCodeProcess(child->process.get(), &code);
  res.exit_code = static_cast<int>(code);
  return res;
}

Result<pid_t> start_detached(const ProcessSpec& proc) {
  if (proc.argv.empty()) return fail("start: no program given");
  auto in = null_device(false);
  if (!in) return fail(in.error());
  auto out = null_device(true);
  if (!out) return fail(out.error());
  auto child = spawn(proc, in->get(), out->get(), out->get(), DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                     nullptr);
  if (!child) return fail(child.error());
  return static_cast<pid_t>(child->pid);
}

}  // namespace tlx::core

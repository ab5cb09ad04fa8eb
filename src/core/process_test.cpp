#include "core/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/file.h"
#include "core/sync.h"

using namespace tlx::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

ProcessSpec sh(std::string script) {
  ProcessSpec s;
  s.argv = {"sh", "-c", std::move(script)};
  return s;
}

// Members of a process group that have not exited (zombies do not count).
int live_members(pid_t pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto stat = read_file(e.path().string() + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat->substr(close + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    in >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

// Signal delivery is asynchronous: give the group a moment to finish dying.
bool group_gone(pid_t pgid) {
  for (auto until = steady::now() + 30s; steady::now() < until; std::this_thread::sleep_for(20ms))
    if (live_members(pgid) == 0) return true;
  return false;
}

// What a child would stall for if nothing ended it; a prompt end comes well before half of it.
constexpr auto kStall = 60s;
const std::string kSleepStall = "sleep 60";

// Processes that have not exited and carry TLX_PROCESS_MARK=mark in their environment: a group
// that may have been ended before it could tell its id.
int live_marked(const std::string& mark) {
  const std::string want = "TLX_PROCESS_MARK=" + mark;
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto stat = read_file(e.path().string() + "/stat");
    auto env = read_file(e.path().string() + "/environ");
    if (!stat || !env) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X') continue;
    std::istringstream vars(*env);
    for (std::string v; std::getline(vars, v, '\0');)
      if (v == want) ++n;
  }
  return n;
}

bool marked_gone(const std::string& mark) {
  for (auto until = steady::now() + 30s; steady::now() < until; std::this_thread::sleep_for(20ms))
    if (live_marked(mark) == 0) return true;
  return false;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tlx-process-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    dir = fs::canonical(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  Context ctx;
};

TEST_F(ProcessTest, CapturesOutputAndExitStatus) {
  struct Case {
    std::string script, out, err;
    int exit_code, term_signal;
  };
  for (const auto& c : std::vector<Case>{
           {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3, 0},
           {"printf x; kill -TERM $$", "x", "", -1, SIGTERM},
           {"true", "", "", 0, 0},
       }) {
    SCOPED_TRACE(c.script);
    auto r = run_process(ctx, sh(c.script));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->term_signal, c.term_signal);
  }
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectory) {
  auto proc = sh(R"(printf '%s|%s|%s|' "$TLX_ADDED" "$HOME" "$PATH"; pwd)");
  proc.env_add = {{"TLX_ADDED", "a b"}, {"HOME", "/overridden"}};
  proc.cwd = dir.string();
  auto r = run_process(ctx, proc);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, std::string("a b|/overridden|") + std::getenv("PATH") + "|" + dir.string() + "\n");

  ProcessSpec clean;
  clean.argv = {"env"};
  clean.clear_env = true;
  clean.env_add = {{"ONLY", "1"}};
  r = run_process(ctx, clean);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "ONLY=1\n");
}

TEST_F(ProcessTest, StdinIsWrittenWhileOutputIsRead) {
  // Larger than a pipe buffer both ways: writing all before reading would deadlock.
  std::string data;
  for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i) + "\n";
  ProcessSpec cat;
  cat.argv = {"cat"};
  cat.stdin_data = data;
  auto r = run_process(ctx, cat);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->out == data) << r->out.size() << " of " << data.size() << " bytes";

  // A child that never reads its stdin: EPIPE, no SIGPIPE for us, no hang.
  ProcessSpec ignores = sh("exit 4");
  ignores.stdin_data = data;
  r = run_process(ctx, ignores);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 4);
}

TEST_F(ProcessTest, OnLineGetsEveryLineIncludingAPartialLast) {
  std::vector<std::string> out_lines, err_lines;
  auto proc = sh(R"(printf 'a\n\nb\n'; printf 'e1\ne2' >&2; sleep 0.05; printf 'c')");
  proc.capture = false;
  proc.on_line = [&](std::string_view line, bool is_stderr) { (is_stderr ? err_lines : out_lines).emplace_back(line); };
  auto r = run_process(ctx, proc);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(out_lines, ::testing::ElementsAre("a", "", "b", "c"));
  EXPECT_THAT(err_lines, ::testing::ElementsAre("e1", "e2"));
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

TEST_F(ProcessTest, MaxOutputTruncatesEachStreamOnItsOwn) {
  struct Case {
    size_t bytes;
    bool truncated;
  };
  for (auto c : {Case{1000, false}, Case{1001, true}, Case{200000, true}}) {
    SCOPED_TRACE(c.bytes);
    auto proc = sh("head -c " + std::to_string(c.bytes) + " /dev/zero; echo err >&2");
    proc.max_output = 1000;
    auto r = run_process(ctx, proc);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->out, std::string(1000, '\0'));
    EXPECT_EQ(r->out_truncated, c.truncated);
    EXPECT_EQ(r->err, "err\n");
    EXPECT_FALSE(r->err_truncated);
  }
}

TEST_F(ProcessTest, EndsTheWholeGroupWhenTheContextEndsOrTheTimeoutPasses) {
  struct Case {
    std::string name;
    std::function<Context(const Context&)> derive;
    std::optional<steady::duration> timeout;
    bool cancel_from_other_thread;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {"cancel", [](const Context& c) { return with_cancel(c); }, std::nullopt, true, ErrorKind::cancelled,
       "run sh: context canceled"},
      {"deadline", [](const Context& c) { return with_timeout(c, 300ms); }, std::nullopt, false,
       ErrorKind::deadline_exceeded, "run sh: context deadline exceeded"},
      {"own timeout", [](const Context& c) { return with_cancel(c); }, 300ms, false, ErrorKind::timeout,
       "process timed out after 300ms"},
      {"own timeout in seconds", [](const Context& c) { return with_cancel(c); }, 1500ms, false, ErrorKind::timeout,
       "process timed out after 1.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context run_ctx = c.derive(ctx);
    Notifier started;
    // The timeouts may strike before the shell has said anything: the group is found by a mark.
    const std::string mark = std::to_string(::getpid()) + "-" + c.name;
    auto proc = sh(kSleepStall + " & echo $$; wait");
    proc.env_add = {{"TLX_PROCESS_MARK", mark}};
    proc.timeout = c.timeout;
    std::optional<int> marked_when_started;  // shows that the mark finds the group
    proc.on_line = [&](std::string_view, bool) {
      marked_when_started = live_marked(mark);
      started.notify();
    };
    std::jthread canceller;
    if (c.cancel_from_other_thread) {
      canceller = std::jthread([&] {
        if (started.wait(with_timeout(ctx, 30s))) run_ctx.cancel();
      });
    }
    auto t0 = steady::now();
    auto r = run_process(run_ctx, proc);
    EXPECT_LT(steady::now() - t0, kStall / 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), c.kind)) << r.error().text();
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(!c.cancel_from_other_thread || marked_when_started.has_value()) << "cancelled before the start";
    EXPECT_GE(marked_when_started.value_or(1), 1);
    EXPECT_TRUE(marked_gone(mark));
  }
}

TEST_F(ProcessTest, KillGraceSendsTermFirstAndKillAfterwards) {
  struct Case {
    std::string name, script;
    steady::duration grace;
    bool sees_term;
  };
  const std::string honours_term = "trap 'echo got-term; exit 0' TERM; echo $$; while :; do sleep 0.05; done";
  const std::vector<Case> cases{
      {"term honoured within the grace", honours_term, 1h, true},
      {"no grace: killed at once", honours_term, 0s, false},
      {"term ignored: killed after the grace", "trap '' TERM; echo $$; " + kSleepStall, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context run_ctx = with_cancel(ctx);
    pid_t pgid = 0;
    bool saw_term = false;
    auto proc = sh(c.script);
    proc.kill_grace = c.grace;
    proc.on_line = [&](std::string_view line, bool is_stderr) {
      if (is_stderr) return;  // the shell reports its killed sleep there
      if (line == "got-term") {
        saw_term = true;
      } else {
        pgid = std::stoi(std::string(line));
        run_ctx.cancel();
      }
    };
    auto t0 = steady::now();
    auto r = run_process(run_ctx, proc);
    EXPECT_LT(steady::now() - t0, kStall / 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::cancelled)) << r.error().text();
    EXPECT_EQ(saw_term, c.sees_term);
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(group_gone(pgid));
  }
}

TEST_F(ProcessTest, GrandchildHoldingThePipesDoesNotHangUs) {
  auto t0 = steady::now();
  auto r = run_process(ctx, sh(kSleepStall + " & echo hi; echo $$ >&2"));
  EXPECT_LT(steady::now() - t0, kStall / 2);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(group_gone(std::stoi(r->err)));
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalState) {
  // A thread that blocks SIGTERM, and our ignored SIGPIPE, must not pass on to the child.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto r = run_process(ctx, sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  std::istringstream in(r->out);
  for (std::string key, value; in >> key >> value;)
    (key == "SigBlk:" ? blocked : ignored) = std::stoull(value, nullptr, 16);
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST_F(ProcessTest, StartFailuresKeepTheReason) {
  std::string not_exec = (dir / "not-executable").string();
  ASSERT_TRUE(write_file(not_exec, "#!/bin/sh\n", 0644));
  struct Case {
    std::string program;
    ErrorKind kind;
    int err;
  };
  for (const auto& c :
       {Case{"tlx-no-such-program", ErrorKind::not_found, ENOENT}, Case{not_exec, ErrorKind::permission, EACCES}}) {
    SCOPED_TRACE(c.program);
    ProcessSpec proc;
    proc.argv = {c.program};
    auto r = run_process(ctx, proc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "start " + c.program + ": " + std::strerror(c.err));
    EXPECT_TRUE(is(r.error(), c.kind));
    EXPECT_EQ(sys_errno(r.error()), c.err);
    auto d = start_detached(proc);
    ASSERT_FALSE(d);
    EXPECT_TRUE(is(d.error(), c.kind)) << d.error().text();
  }
  EXPECT_FALSE(run_process(ctx, ProcessSpec{}));
}

TEST_F(ProcessTest, DetachedChildRunsInItsOwnSessionAndIsReaped) {
  std::string report = (dir / "report").string();
  auto proc = sh(
      R"(echo $$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/2) "$TLX_D" $(pwd) > report.tmp && mv report.tmp report)");
  proc.env_add = {{"TLX_D", "set"}};
  proc.cwd = dir.string();
  ASSERT_TRUE(start_detached(proc));
  for (auto until = steady::now() + 30s; !file_exists(report) && steady::now() < until;)
    std::this_thread::sleep_for(20ms);
  auto text = read_file(report);
  ASSERT_TRUE(text) << text.error().text();
  std::istringstream in(*text);
  std::string pid, sid, in_target, err_target, env, cwd;
  in >> pid >> sid >> in_target >> err_target >> env >> cwd;
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(in_target, "/dev/null");
  EXPECT_EQ(err_target, "/dev/null");
  EXPECT_EQ(env, "set");
  EXPECT_EQ(cwd, dir.string());

  // Once it has ended, the next start reaps it: no zombies pile up in a long-lived agent.
  std::string proc_dir = "/proc/" + pid;
  auto state = [&] {
    auto s = read_file(proc_dir + "/stat");
    return s ? s->substr(s->rfind(')') + 2, 1) : std::string();
  };
  for (auto until = steady::now() + 30s; state() != "Z" && steady::now() < until;) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(state(), "Z");
  ASSERT_TRUE(start_detached(sh("true")));
  EXPECT_FALSE(fs::exists(proc_dir));
}

}  // namespace

namespace {

// The account of "nobody", when we may switch to it.
std::optional<ProcessSpec::Account> nobody() {
  if (::geteuid() != 0) return std::nullopt;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return ProcessSpec::Account{pw.pw_uid, pw.pw_gid};
}

}  // namespace

// A umask or another account takes the fork path: it must set them and otherwise start the
// child exactly as posix_spawn does (stdio, directory, environment, group, failures).
TEST_F(ProcessTest, UmaskAndAccountReachTheChild) {
  auto proc = sh("umask; id -u; id -G; pwd; echo \"$TLX_X\"; cat; echo made > f; stat -c %a f; "
                 "ls /proc/self/fd | tr '\\n' ' '; echo; cut -d' ' -f5 /proc/$$/stat");
  proc.umask = 077;
  proc.cwd = dir.string();
  proc.env_add = {{"TLX_X", "x y"}};
  proc.stdin_data = "from stdin\n";
  auto account = nobody();
  if (account) {
    proc.run_as = account;
    fs::permissions(dir, fs::perms::all);
  }
  auto r = run_process(ctx, proc);
  ASSERT_TRUE(r) << r.error().text();
  std::istringstream out(r->out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 9u) << r->out << r->err;
  EXPECT_EQ(lines[0], "0077");
  EXPECT_EQ(lines[1], std::to_string(account ? account->uid : ::geteuid()));
  if (account) {
    EXPECT_EQ(lines[2], std::to_string(account->gid)) << "supplementary groups of root kept";
  }
  EXPECT_EQ(lines[3], dir.string());
  EXPECT_EQ(lines[4], "x y");
  EXPECT_EQ(lines[5], "from stdin");
  EXPECT_EQ(lines[6], "600");
  // Nothing of ours beyond stdio (3 is the listing's own).
  EXPECT_EQ(lines[7], "0 1 2 3 ");
  EXPECT_NE(lines[8], std::to_string(::getpgrp())) << "the child has no process group of its own";
  EXPECT_EQ(r->err, "");

  // Ending it ends its whole group, as on the other path.
  auto run_ctx = with_cancel(ctx);
  const std::string mark = std::to_string(::getpid()) + "-forked";
  auto slow = sh(kSleepStall + " & echo started; wait");
  slow.umask = 022;
  slow.env_add = {{"TLX_PROCESS_MARK", mark}};
  slow.on_line = [&](std::string_view, bool) { run_ctx.cancel(); };
  auto t0 = steady::now();
  auto cancelled = run_process(run_ctx, slow);
  EXPECT_LT(steady::now() - t0, kStall / 2);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), ErrorKind::cancelled)) << cancelled.error().text();
  EXPECT_TRUE(marked_gone(mark));

  std::string not_exec = (dir / "not-executable").string();
  ASSERT_TRUE(write_file(not_exec, "#!/bin/sh\n", 0644));
  for (const auto& [program, err] : std::vector<std::pair<std::string, int>>{{"tlx-no-such-program", ENOENT},
                                                                             {not_exec, EACCES}}) {
    ProcessSpec bad;
    bad.argv = {program};
    bad.umask = 077;
    auto f = run_process(ctx, bad);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "start " + program + ": " + std::strerror(err));
  }
}

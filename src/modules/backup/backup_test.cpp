/*
 * Exercises the backup module's commands, schedule loop, process handling and job history, with
 * restic replaced by a lambda in Options::run, replaced by a shell script, or run for real in a
 * sandbox folder. Commands mostly enter through exec and exec_error as a name and a JSON text; the
 * checks then look at the returned JSON, the recorded argument lists, the files on disk or the
 * messages a Collector received. Progress pacing and job ids run on a ManualClock, and a replaced
 * Options::wait lets the schedule fire within milliseconds. Where the module calls back from
 * another thread, the state shared with the test sits behind a mutex, an atomic or a promise.
 */
#include "modules/backup/backup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/file.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "modules/backup/backup_test_util.h"
#include "support/eventually.h"
#include "support/restic_peer.h"

using namespace tlx;
using namespace tlx::modules::backup;
using namespace std::chrono_literals;
using testsupport::ResticSandbox;
using testsupport::ScopedEnv;
using testsupport::eventually;
using namespace tlx::modules::backup::testing;

namespace {

namespace fs = std::filesystem;

// Sets the exit code alone. Fakes that print hand their text to on_data, the way a running process
// delivers it, so nothing has to be put into this result.
core::ProcessResult exited(int code) {
  core::ProcessResult r;
  r.exit_code = code;
  return r;
}

// One complete status line with its newline, all values derived from i: 20 gives percent_done
// 0.200000, files_done 20, bytes_done 200 and the file /src/f20. Past 100 the share exceeds 1,
// which does no harm where only the message type counts.
std::string status_line(int i) {
  return R"({"message_type":"status","percent_done":)" + std::to_string(i / 100.0) +
         R"(,"total_files":100,"files_done":)" + std::to_string(i) +
         R"(,"total_bytes":1000,"bytes_done":)" + std::to_string(i * 10) + R"(,"current_files":["/src/f)" +
         std::to_string(i) + "\"]}\n";
}

// A missing or unreadable file reads as empty text, so a poll can wait for a file to appear and a
// comparison simply fails.
std::string slurp(const std::string& path) { return core::read_file(path).value_or(""); }

// Signal 0 only asks whether the pid exists, and a zombie still answers it, so the state letter in
// /proc/<pid>/stat decides. The command name stands in parentheses and may itself contain spaces
// or ')', hence the search from the end: in "42 (sh) Z 1" the last ')' is at index 6 and the state
// at index 8. If the process vanishes between the two looks, the line is empty and the result is
// false; a caller that polls sees true on the next try.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

TEST(ResticStreaming, ProgressEveryTwoSecondsAndFinal) {
  core::ManualClock clock;
  Options o;
  o.clock = &clock;
  // Captured by reference, so setting it to 0 further down changes what the already installed
  // runner prints.
  int lines = 50;
  o.run = [&](const core::Context&, const core::ProcessSpec& spec) -> core::Result<core::ProcessResult> {
    for (int i = 0; i < lines; ++i) {
      spec.on_data(status_line(i), false);
      clock.advance(100ms);
    }
    // Passed with the stderr flag set: this text must reach the collected output without becoming
    // a progress message.
    spec.on_data("warning on stderr\n", true);
    return exited(0);
  };
  auto m = New(o);
  auto col = std::make_shared<Collector>();
  m->SetProgressSender(col);
  ResticProcess p{core::Context::background(), {}};
  p.spec.argv = {"restic"};

  auto r = m->runResticStreaming(p, 7);
  ASSERT_TRUE(r.status);
  EXPECT_NE(r.output.find("warning on stderr\n"), std::string::npos);
  auto msgs = col->msgs();
  // At 0 s, 2 s and 4 s, then the final one.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0]["filesDone"], 0);
  EXPECT_EQ(msgs[1]["filesDone"], 20);
  EXPECT_EQ(msgs[2]["filesDone"], 40);
  // The share 0.49 leaves as the percentage 49.0, and the first entry of current_files as
  // currentFile.
  EXPECT_EQ(core::dump(msgs[3]),
            R"({"bytesDone":490,"currentFile":"/src/f49","filesDone":49,"pct":49.0,"runLogId":7,"totalBytes":1000,"totalFiles":100})");

  m->runResticStreaming(p, 0);
  EXPECT_EQ(col->msgs().size(), 4u) << "run log id 0 sends nothing";

  // A run without any status line still sends its final message, which then carries nothing but
  // the run log id.
  lines = 0;
  m->runResticStreaming(p, 8);
  ASSERT_EQ(col->msgs().size(), 5u);
  EXPECT_EQ(core::dump(col->msgs().back()), R"({"runLogId":8})");
}

// A run that prints without end keeps a bounded output, and still its summary.
TEST(ResticStreaming, CollectedOutputIsBounded) {
  Options o;
  // One block of 1000 error lines is about 84 kB, and 300 of them make about 25 MB, well past the
  // 16 MiB that the output may hold.
  o.run = [&](const core::Context&, const core::ProcessSpec& spec) -> core::Result<core::ProcessResult> {
    std::string errors;
    for (int i = 0; i < 1000; ++i)
      errors += R"({"message_type":"error","error":{"message":"permission denied"},"item":"/srv/f)" + std::to_string(i) + "\"}\n";
    for (int k = 0; k < 300; ++k) spec.on_data(errors, false);
    // Comes after the bound has been passed, so it survives only if the summary line is kept apart
    // from the cut.
    spec.on_data(R"({"message_type":"summary","files_new":7,"snapshot_id":"feedbeef"})" "\n", false);
    return exited(3);
  };
  auto m = New(o);
  ResticProcess p{core::Context::background(), {}};
  p.spec.argv = {"restic"};
  auto r = m->runResticStreaming(p, 0);
  // A non-zero exit arrives as the error in status, while output stays filled; callers can read
  // the summary of a run that ended with code 3.
  EXPECT_EQ(resticExitCode(&r.status.error()), 3);
  // The 200 bytes on top of 16 MiB leave room for the truncation marker and the summary line.
  EXPECT_LE(r.output.size(), (16u << 20) + 200);
  EXPECT_NE(r.output.find("...[truncated]\n"), std::string::npos);
  auto sum = summarizeResticBackup(r.output);
  EXPECT_EQ(sum.SnapshotId, "feedbeef");
  EXPECT_EQ(sum.FilesNew, 7);
}

// Real processes in restic's place: a line of several MiB, garbage, death mid-run.
TEST(ResticStreaming, MisbehavingProgramNeverBlocks) {
  ResticSandbox sb;
  auto m = New(offline(sb));
  // The script takes restic's place through argv, so real pipes and a real exit status are
  // involved, unlike with a replaced runner.
  auto run = [&](const std::string& script) {
    ResticProcess p{core::Context::background(), {}};
    p.spec.argv = {"sh", "-c", script};
    return m->runResticStreaming(p, 0);
  };
  // Writes 3 MB without a newline to stdout, then 2 MB to stderr, then a valid summary. A reader
  // that stopped draining either pipe would leave the script blocked in a write and the test
  // hanging.
  auto big = run(
      "head -c 3000000 /dev/zero | tr '\\0' a; echo; head -c 2000000 /dev/zero | tr '\\0' b >&2; echo >&2;"
      R"(echo '{"message_type":"summary","files_new":1,"files_changed":0,"data_added":10,"snapshot_id":"0123abcd"}')");
  ASSERT_TRUE(big.status) << big.status.error().text();
  // Five megabytes came in, yet less than 1000 bytes remain: an overlong line is replaced by a
  // marker, and the reader finds its place again at the next newline, so the summary still parses.
  EXPECT_LT(big.output.size(), 1000u);
  EXPECT_EQ(summarizeResticBackup(big.output).SnapshotId, "0123abcd");
  EXPECT_NE(big.output.find(LineReader::kOverlongMarker), std::string::npos);

  // Sends control bytes and text that is not JSON, then a status line whose percent_done is a
  // string, and then the shell kills itself through $$, its own pid.
  auto dies = run("printf '\\001\\002{{{ garbage\\n{\"message_type\":\"status\",\"percent_done\":\"x\"}\\n'; kill -9 $$");
  ASSERT_FALSE(dies.status);
  EXPECT_EQ(dies.status.error().text(), "signal: Killed");
  // A process ended by a signal has no exit code of its own, so -1 stands for it and cannot be
  // mistaken for one of restic's codes.
  EXPECT_EQ(resticExitCode(&dies.status.error()), -1);
  EXPECT_NE(summarizeResticBackup(dies.output).Text.find("garbage"), std::string::npos);
}

TEST(ResticCommands, PasswordsOnlyInTheEnvironment) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  ResticSandbox sb;
  auto m = New(offline(sb));
  auto ctx = core::Context::background();
  RepoConfig src, dst;
  src.BackendType = dst.BackendType = "local";
  src.BackendConfig = {{"path", sb.path("a")}};
  dst.BackendConfig = {{"path", sb.path("b")}};
  src.Password = "source-secret";
  dst.Password = "target-secret";
  // The password stays set on purpose: NoEncryption has to win over it, giving the flag on the
  // command line and no RESTIC_PASSWORD in the environment.
  dst.NoEncryption = true;

  auto multi = m->resticCmdMulti(ctx, {"snapshots"}, dst);
  ASSERT_TRUE(multi) << multi.error().text();
  EXPECT_EQ(multi->spec.argv, (std::vector<std::string>{ResticSandbox::binary(), "--insecure-no-password", "snapshots"}));
  EXPECT_FALSE(multi->spec.env_add.contains("RESTIC_PASSWORD"));

  // In a copy the source travels in the RESTIC_FROM_* variables and the target in the plain
  // RESTIC_* ones. Mixing them up would copy in the wrong direction, so both repositories and the
  // one password in use are checked by side.
  auto copy = m->copyCmd(ctx, {"copy", "--", "latest"}, src, dst);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->spec.argv,
            (std::vector<std::string>{ResticSandbox::binary(), "--insecure-no-password", "copy", "--", "latest"}));
  EXPECT_EQ(copy->spec.env_add.at("RESTIC_FROM_PASSWORD"), "source-secret");
  EXPECT_EQ(copy->spec.env_add.at("RESTIC_FROM_REPOSITORY"), sb.path("a") + "/telvarinox-backup");
  EXPECT_EQ(copy->spec.env_add.at("RESTIC_REPOSITORY"), sb.path("b") + "/telvarinox-backup");
  EXPECT_FALSE(copy->spec.env_add.contains("RESTIC_PASSWORD"));
  // The same with the roles swapped: now the source has no password, which needs the separate
  // --from-insecure-no-password flag and must leave RESTIC_FROM_PASSWORD out.
  src.NoEncryption = true;
  dst.NoEncryption = false;
  auto copy2 = m->copyCmd(ctx, {"copy"}, src, dst);
  EXPECT_EQ(copy2->spec.argv, (std::vector<std::string>{ResticSandbox::binary(), "--from-insecure-no-password", "copy"}));
  EXPECT_FALSE(copy2->spec.env_add.contains("RESTIC_FROM_PASSWORD"));

  // Without a path no repository address can be built. The prefix of the error names the side that
  // failed, so the broken config is tried once as the source and once as the target.
  RepoConfig bad = src;
  bad.BackendConfig = core::json::object();
  EXPECT_EQ(m->copyCmd(ctx, {"copy"}, bad, dst).error().text(), "source url: local backend: 'path' fehlt");
  EXPECT_EQ(m->copyCmd(ctx, {"copy"}, dst, bad).error().text(), "target url: local backend: 'path' fehlt");
  RepoConfig nul = dst;
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "a". Environment entries are NUL-terminated, so restic would likewise see only
  // "a" as the password, and the command is refused instead.
  nul.Password = std::string("a\0b", 3);
  auto refused = m->resticCmdMulti(ctx, {"init"}, nul);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "RESTIC_PASSWORD contains a NUL byte");
}

TEST(BackupCommands, BadInput) {
  ResticSandbox sb;
  auto m = New(offline(sb));
  // params is the raw JSON text of the command, and an empty text means no parameters at all. want
  // is the full error text, or only its beginning when it ends in ": ", because the JSON parser's
  // own words follow there.
  struct Case {
    std::string name, params, want;
  } cases[] = {
      {"backup.test-repo", "", "invalid repo config: no parameters"},
      {"backup.test-repo", "[1]", "invalid repo config: expected a JSON object, got array"},
      {"backup.test-repo", R"({"backendType":"ftp"})", "unbekannter backendType: ftp"},
      {"backup.test-repo", R"({"backendType":"local","backendConfig":{}})", "local backend: 'path' fehlt"},
      {"backup.list-snapshots-for-repo", R"({"backendType":"sftp","backendConfig":{"host":"h"}})",
       "sftp backend: host/user/path erforderlich"},
      {"backup.list-snapshots-for-repo", R"({"repoId":"x"})",
       "invalid repo config: field \"repoId\": expected a number, got string"},
      {"backup.run-schedule", "", "invalid schedule params: no parameters"},
      {"backup.run-schedule", R"({"paths":"/etc"})",
       "invalid schedule params: field \"paths\": expected an array of strings, got string"},
      {"backup.restore-snapshot", "{bad", "invalid restore params: invalid JSON: "},
      {"backup.copy-snapshot", R"({"sourceRepo":5})",
       "invalid copy params: sourceRepo: expected a JSON object, got number"},
      // Without an id restic would copy every snapshot, and "deleteSource" would remove none.
      {"backup.copy-snapshot", R"({"deleteSource":true,"sourceRepo":{},"targetRepo":{}})",
       "invalid copy params: snapshotId is required"},
      {"backup.copy-snapshot", R"({"snapshotId":" ","deleteSource":true})", "invalid copy params: snapshotId is required"},
      {"backup.set-schedule", "{}", "schedule is required (e.g. @daily, @hourly, 6h, 30m)"},
      {"backup.set-schedule", R"({"schedule":5})", "schedule is required (e.g. @daily, @hourly, 6h, 30m)"},
      {"backup.fs-browse", "[", "invalid fs-browse params: invalid JSON: "},
      {"backup.foo", "", "unknown command: backup.foo"},
  };
  for (const auto& c : cases) {
    std::string got = exec_error(*m, c.name, c.params);
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want) << c.name << " " << c.params;
  }

  // A path with ".." never reaches restic; the report says why.
  auto report = exec(*m, "backup.run-schedule",
                     R"({"runLogId":1,"paths":["/srv/../etc"],"repo":)" + repo_json(sb.path("r"), "pw", 1) + "}");
  // runScheduleMulti returns plain JSON and not a Result, so a refused path shows up as success
  // false with a reason, and not as a command error.
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["errorMsg"], "backup path \"/srv/../etc\": '..' is not allowed");
}

// The @ names are trimmed and compared without case, so " @HOURLY " counts, while the number form
// has to match exactly, so "6h " does not. Fractions, signs, seconds and five-field cron lines
// give zero, and so does "0h", which would otherwise make a loop that never pauses.
TEST(Schedule, IntervalTexts) {
  struct Case {
    const char* text;
    std::chrono::minutes want;
  } cases[] = {{"@hourly", 60min},   {" @HOURLY ", 60min}, {"@daily", 24h},  {"@midnight", 24h}, {"@weekly", 168h},
               {"6h", 6h},           {"30m", 30min},       {"0h", 0min},    {"-5m", 0min},      {"1.5h", 0min},
               {"90s", 0min},        {"daily", 0min},      {"0 3 * * *", 0min}, {"6h ", 0min},  {"", 0min}};
  for (const auto& c : cases) EXPECT_EQ(parseCronInterval(c.text), c.want) << c.text;
}

// The schedule loop, restic replaced by a recorder: when runs fire, and what follows them.
TEST(Schedule, RunsPruneOnlyAfterSuccess) {
  // Guards calls and waits, which the schedule loop's thread fills while the test reads them.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::steady_clock::duration> waits;
  std::atomic<int> backup_exit{0};
  Options o;
  // Records the interval that was asked for but sleeps only 5 ms. The result of ctx.wait_for has
  // to be passed on, because false is how the loop learns that Stop cancelled it.
  o.wait = [&](const core::Context& ctx, std::chrono::steady_clock::duration d) {
    {
      std::lock_guard lk(mu);
      waits.push_back(d);
    }
    return ctx.wait_for(5ms);
  };
  o.run = [&](const core::Context&, const core::ProcessSpec& spec) -> core::Result<core::ProcessResult> {
    std::lock_guard lk(mu);
    calls.push_back(spec.argv);
    // argv[0] is the program and argv[1] the subcommand. Only backup takes the adjustable code;
    // forget succeeds each time, so a missing forget can only come from the backup's result.
    return exited(spec.argv.at(1) == "backup" ? backup_exit.load() : 0);
  };
  auto m = New(o);
  // No repoPath is given, and the first recorded call below must be the backup, so Install may not
  // run restic here.
  ASSERT_TRUE(m->Install(core::Context::background(), core::json{{"paths", {"/data"}}, {"exclude", {"*.tmp"}}}));
  EXPECT_EQ(m->Status().Message, "installed");
  auto ctx = core::Context::background();
  auto applied = exec(*m, "backup.set-schedule", R"({"schedule":"30m"})");
  EXPECT_EQ(core::dump(applied), R"({"status":"applied","schedule":"30m"})");
  EXPECT_EQ(m->Status().State, "running");
  EXPECT_EQ(m->Status().Message, "scheduled: 30m");
  auto count = [&](const std::string& sub) {
    std::lock_guard lk(mu);
    return std::count_if(calls.begin(), calls.end(), [&](const auto& a) { return a.at(1) == sub; });
  };
  ASSERT_TRUE(eventually([&] { return count("forget") >= 1; }, 30s));
  {
    std::lock_guard lk(mu);
    // The loop waits before its first run: applying a schedule does not start a backup at once.
    EXPECT_EQ(waits.at(0), 30min);
    // The "--" ends restic's options, so a configured path that begins with a dash is still read
    // as a path.
    EXPECT_EQ(calls.at(0), (std::vector<std::string>{"restic", "backup", "--json", "--exclude", "*.tmp", "--", "/data"}));
    EXPECT_EQ(calls.at(1), (std::vector<std::string>{"restic", "forget", "--prune", "--keep-daily", "7",
                                                     "--keep-weekly", "4", "--keep-monthly", "6"}));
  }
  // The run's time is noted after its prune returns, so it may trail the recorded call.
  core::ojson info;
  EXPECT_TRUE(eventually([&] {
    info = exec(*m, "backup.schedule-info");
    return info["lastRun"] != core::kZeroTimeText;
  }, 30s));
  EXPECT_EQ(core::dump(info["retain"]), R"({"daily":7,"weekly":4,"monthly":6})");

  backup_exit = 1;
  // Counted after the exit code has changed. A backup that had already read the old 0 may still be
  // followed by its forget, which is the one extra call allowed below.
  auto forgets = count("forget");
  auto backups = count("backup");
  // Three more backups give the loop several chances to prune wrongly. Stop then ends the loop
  // before the final count, so the number can no longer move.
  ASSERT_TRUE(eventually([&] { return count("backup") >= backups + 3; }, 30s));
  ASSERT_TRUE(m->Stop(ctx));
  EXPECT_LE(count("forget"), forgets + 1) << "a failed backup is not followed by pruning";
  EXPECT_EQ(m->Status().Message, "stopped");
  auto jobs = exec(*m, "backup.jobs");
  EXPECT_FALSE(jobs.empty());
}

TEST(Schedule, InvalidFallsBackToDaily) {
  testsupport::LogCapture logs;
  std::promise<std::chrono::steady_clock::duration> first;
  // The loop may call wait more than once, and a second set_value on the promise would throw; the
  // exchange lets only the first call through.
  std::atomic<bool> once{false};
  Options o;
  o.wait = [&](const core::Context& ctx, std::chrono::steady_clock::duration d) {
    if (!once.exchange(true)) first.set_value(d);
    // Blocks until Stop cancels the context and then reports that the wait was cut short, so no
    // backup is run and lastRun keeps its zero time.
    ctx.wait();
    return false;
  };
  auto m = New(o);
  exec(*m, "backup.set-schedule", R"({"schedule":"daily"})");
  // Taking the future after the loop has started loses nothing: the promise stores the value even
  // if it was set before.
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 24h);
  EXPECT_EQ(logs.attr("backup: invalid schedule, defaulting to daily", "schedule"), "daily");
  auto info = exec(*m, "backup.schedule-info");
  EXPECT_EQ(info["lastRun"], core::kZeroTimeText);
  ASSERT_TRUE(m->Stop(core::Context::background()));
}

// Stop ends a scheduled run that is under way: restic and its children are killed and reaped.
TEST(Schedule, StopKillsRunningRestic) {
  ResticSandbox sb;
  fs::create_directories(sb.path("bin"));
  std::string pidfile = sb.path("pids");
  ASSERT_TRUE(core::write_file(sb.path("bin/restic"),
                               "#!/bin/sh\nsleep 300 &\necho $$ $! > " + pidfile + "\nwait\n", 0755));
  ScopedEnv env{{"PATH", sb.path("bin") + ":" + std::getenv("PATH")}};
  Options o = offline(sb);
  o.wait = [](const core::Context& ctx, std::chrono::steady_clock::duration) { return ctx.wait_for(1ms); };
  auto m = New(o);
  ASSERT_TRUE(m->Install(core::Context::background(), core::json{{"paths", {"/data"}}}));
  exec(*m, "backup.set-schedule", R"({"schedule":"1m"})");
  // Stop must hit a run that is under way; the pid file fills only once the script and its child
  // exist.
  ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty(); }, 30s));
  pid_t sh = 0, sleeper = 0;
  std::istringstream(slurp(pidfile)) >> sh >> sleeper;
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(m->Stop(core::Context::background()));
  // The shell is the module's direct child, killed and reaped by the time Stop returns, so one
  // look is enough. The sleeper is a grandchild whose end this process does not collect, hence the
  // polling in the next check.
  EXPECT_TRUE(process_gone(sh));
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }, 30s));
  auto jobs = exec(*m, "backup.jobs");
  ASSERT_FALSE(jobs.empty());
  // The killed run is entered as a finished job before Stop returns; it must not stay behind as
  // "running".
  EXPECT_EQ(jobs.begin().value()["status"], "failed");
}

TEST(SingleRepo, BackupRestoreCheckPruneSelfTest) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  testsupport::LogCapture logs;
  ResticSandbox sb;
  ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
  // Quotes, a newline, a space and a backslash have to pass unchanged from the JSON config to
  // restic; any quoting on the way would make a password that no longer opens the repository.
  const std::string password = "pa\"ss'\nwo rd\\";
  std::string src = sb.make_tree("src", {{"a.txt", "alpha"}, {"sub/b.bin", std::string(100000, '\x07')}, {"skip.tmp", "x"}});
  std::string repo = sb.path("repo");
  auto m = New(offline(sb));
  auto col = std::make_shared<Collector>();
  m->SetProgressSender(col);
  auto ctx = core::Context::background();
  ASSERT_TRUE(m->Install(ctx, core::json{{"repoPath", repo}, {"password", password}, {"paths", {src}}, {"exclude", {"*.tmp"}}}));
  // restic writes this file when it creates a repository, so its presence shows that Install did
  // the initialisation.
  EXPECT_TRUE(fs::exists(repo + "/config"));
  ASSERT_TRUE(m->Start(ctx));
  EXPECT_EQ(m->Status().Message, "ready (no schedule)");

  auto job = exec(*m, "backup.run", R"({"runLogId":5})");
  EXPECT_EQ(job["status"], "completed");
  EXPECT_TRUE(job["id"].get<std::string>().starts_with("backup-"));
  EXPECT_NE(job["output"].get<std::string>().find("\"message_type\":\"summary\""), std::string::npos);
  ASSERT_FALSE(col->msgs().empty());
  EXPECT_EQ(col->msgs().back()["runLogId"], 5);

  auto snaps = exec(*m, "backup.snapshots");
  ASSERT_TRUE(snaps.is_array());
  EXPECT_EQ(snaps.size(), 1u);

  std::string target = sb.path("restored");
  auto restored = exec(*m, "backup.restore", core::dump(core::json{{"target", target}}));
  EXPECT_EQ(core::dump(restored), R"({"status":"restored","target":")" + target + R"(","snapshot":"latest"})");
  // restic recreates the full absolute source path below the target, so the file is found at
  // target + src and not directly in target.
  EXPECT_EQ(slurp(target + src + "/a.txt"), "alpha");
  EXPECT_EQ(slurp(target + src + "/sub/b.bin"), std::string(100000, '\x07'));
  EXPECT_FALSE(fs::exists(target + src + "/skip.tmp"));
  // With neither snapshot nor target given, the restore goes to the folder "restore" below
  // repoPath.
  auto defaulted = exec(*m, "backup.restore");
  EXPECT_EQ(defaulted["target"], repo + "/restore");

  EXPECT_EQ(exec(*m, "backup.check")["status"], "ok");
  EXPECT_EQ(exec(*m, "backup.prune")["status"], "pruned");

  auto self = exec(*m, "backup.self-test");
  EXPECT_EQ(self["passed"], true) << core::dump(self);
  EXPECT_EQ(self["restoreTest"], "OK \xE2\x80\x94 content verified");
  // The self-test makes its own folders while it works; none with the module's prefix may be left
  // in the sandbox afterwards.
  for (const auto& e : fs::directory_iterator(sb.dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("telvarinox-")) << e.path();

  // Looks for the plain middle part of the password only. Log formatting may escape the quotes,
  // the newline or the backslash, and a search for the whole password would then miss a leak.
  for (const auto& rec : logs->records()) {
    EXPECT_EQ(logger::format_line(rec).find("wo rd"), std::string::npos) << logger::format_line(rec);
  }
}

TEST(SingleRepo, SelfTestWithWrongPassword) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  ResticSandbox sb;
  ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
  // The repository exists with another password, so Install's initialisation cannot create it and
  // the self-test meets a repository it cannot open.
  ASSERT_TRUE(sb.init(sb.path("repo"), "right"));
  auto m = New(offline(sb));
  ASSERT_TRUE(m->Install(core::Context::background(), core::json{{"repoPath", sb.path("repo")}, {"password", "Xq-not-the-key"}}));
  auto self = exec(*m, "backup.self-test");
  EXPECT_EQ(self["passed"], false);
  EXPECT_TRUE(self["repoCheck"].get<std::string>().starts_with("FAIL: ")) << core::dump(self);
  // The repository check comes first and its failure ends the self-test, so results of later steps
  // are absent and not reported as false.
  EXPECT_FALSE(self.contains("testFileCreated"));
  EXPECT_EQ(self["repoCheck"].get<std::string>().find("Xq-not-the-key"), std::string::npos);
}

TEST(MultiRepo, TestRunRestoreCopy) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  ResticSandbox sb;
  ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
  auto m = New(offline(sb));
  auto col = std::make_shared<Collector>();
  m->SetProgressSender(col);
  std::string src = sb.make_tree("src", {{"x.txt", "ex"}, {"deep/y.txt", std::string(300000, 'y')}});
  std::string folder = sb.make_tree("nas", {{"mine.doc", "user file"}});
  std::string repo = repo_json(folder, "p\nw\"1", 21);

  // The first test of an empty folder creates the repository in a subfolder and puts the readme
  // beside it, next to the user's own files. The second call finds it there and only counts the
  // snapshots.
  auto fresh = exec(*m, "backup.test-repo", repo);
  EXPECT_EQ(fresh["success"], true);
  EXPECT_EQ(fresh["message"], "Repo neu initialisiert");
  EXPECT_TRUE(fs::exists(folder + "/telvarinox-backup/config"));
  std::string readme = slurp(folder + "/" + kReadmeName);
  EXPECT_NE(readme.find("telvarinox-backup/"), std::string::npos);
  EXPECT_EQ(exec(*m, "backup.test-repo", repo)["message"], "Verbindung OK \xE2\x80\x94 0 Snapshots im Repo");

  // The tags " a, ,b " must come out as "a,b": each part is trimmed and empty ones are dropped.
  // The report also carries the repository's fresh snapshot list, so no second command is needed
  // after a run.
  auto run = exec(*m, "backup.run-schedule",
                  R"({"runLogId":11,"scheduleId":3,"paths":[")" + src + R"("],"tags":" a, ,b ","retainDaily":7,"retainYearly":2,"repo":)" + repo + "}");
  EXPECT_EQ(run["success"], true) << core::dump(run);
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["filesNew"], 2);
  EXPECT_EQ(run["snapshotId"].get<std::string>().size(), 8u);
  EXPECT_TRUE(run["output"].get<std::string>().starts_with("Snapshot " + run["snapshotId"].get<std::string>()));
  ASSERT_EQ(run["snapshots"]["snapshots"].size(), 1u);
  EXPECT_EQ(run["snapshots"]["snapshots"][0]["tags"], "a,b");
  EXPECT_EQ(run["snapshots"]["repoId"], 21);
  ASSERT_FALSE(col->msgs().empty());
  EXPECT_EQ(col->msgs().back()["runLogId"], 11);
  // The final message repeats restic's last status line, which may come before the scan has counted every file.
  if (col->msgs().back().contains("totalFiles")) {
    EXPECT_LE(col->msgs().back()["totalFiles"].get<int>(), 2);
  }

  auto list = exec(*m, "backup.list-snapshots-for-repo", repo);
  EXPECT_EQ(list["snapshots"][0]["paths"][0], src);
  std::string snap = list["snapshots"][0]["snapshotId"];

  std::string target = sb.path("back");
  auto restored = exec(*m, "backup.restore-snapshot",
                       R"({"runLogId":12,"snapshotId":")" + snap + R"(","target":")" + target + R"(","repo":)" + repo + "}");
  EXPECT_EQ(restored["success"], true) << core::dump(restored);
  EXPECT_TRUE(restored["output"].get<std::string>().starts_with("Ziel-Pfad: " + target + "\n\n"));
  EXPECT_EQ(slurp(target + src + "/deep/y.txt"), std::string(300000, 'y'));
  EXPECT_EQ(slurp(target + src + "/x.txt"), "ex");

  // test-repo is not called for this folder, so the copy has to create the target repository
  // itself before it can write to it.
  std::string second = sb.make_tree("second", {});
  auto copied = exec(*m, "backup.copy-snapshot", R"({"runLogId":13,"snapshotId":")" + snap + R"(","deleteSource":true,"sourceRepo":)" + repo +
                                                     R"(,"targetRepo":)" + repo_json(second, "other", 22) + "}");
  EXPECT_EQ(copied["success"], true) << core::dump(copied);
  EXPECT_NE(copied["output"].get<std::string>().find("Quelle entfernt:"), std::string::npos);
  // One snapshot in the target and none in the source: with deleteSource the copy acts as a move.
  EXPECT_EQ(exec(*m, "backup.list-snapshots-for-repo", repo_json(second, "other", 22))["snapshots"].size(), 1u);
  EXPECT_EQ(exec(*m, "backup.list-snapshots-for-repo", repo)["snapshots"].size(), 0u);

  // A wrong password is a failed report with restic's words, never the password.
  auto wrong = exec(*m, "backup.restore-snapshot",
                    R"({"snapshotId":"latest","target":")" + target + R"(","repo":)" + repo_json(folder, "nope-secret", 21) + "}");
  EXPECT_EQ(wrong["success"], false);
  // errorMsg holds only how the process ended.
  EXPECT_EQ(wrong["errorMsg"], "exit status 1");
  EXPECT_EQ(core::dump(wrong).find("nope-secret"), std::string::npos);

  // Paths that look like options stay paths.
  auto dashed = exec(*m, "backup.run-schedule", R"({"runLogId":14,"paths":["--help"],"repo":)" + repo + "}");
  // A file called --help does not exist, so the run fails and restic's complaint names it. Read as
  // an option, it would have printed the help text and ended with success.
  EXPECT_EQ(dashed["success"], false) << core::dump(dashed);
  EXPECT_NE(dashed["output"].get<std::string>().find("--help"), std::string::npos);
}

// Exit code 3: some source files could not be read. The snapshot exists and is reported.
TEST(MultiRepo, UnreadableFilesStillComplete) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  // Root can read a file of mode 0, so restic has to run as another user to meet an unreadable
  // one, and switching users with runuser needs root.
  if (core::find_in_path("runuser").empty() || ::geteuid() != 0) GTEST_SKIP() << "needs root and runuser";
  ResticSandbox sb;
  ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
  std::string src = sb.make_tree("src", {{"ok.txt", "fine"}, {"locked.txt", "secret"}});
  ::chmod((src + "/locked.txt").c_str(), 0);
  std::string folder = sb.make_tree("repo", {});
  // Opens all of the sandbox to the other user except the locked file. The iterator does not visit
  // the top folder itself, which is why that one is opened separately afterwards.
  for (const auto& p : fs::recursive_directory_iterator(sb.dir()))
    if (p.path().filename() != "locked.txt") fs::permissions(p.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(sb.dir(), fs::perms::all, fs::perm_options::add);
  Options o = offline(sb);
  // Puts the user switch in front of restic's own arguments. The spec is const, so a copy is
  // changed; its environment with the repository and password goes along.
  o.run = [](const core::Context& ctx, const core::ProcessSpec& spec) {
    core::ProcessSpec as_nobody = spec;
    as_nobody.argv.insert(as_nobody.argv.begin(), {"runuser", "-u", "nobody", "--"});
    return core::run_process(ctx, as_nobody);
  };
  auto m = New(o);
  auto run = exec(*m, "backup.run-schedule",
                  R"({"runLogId":2,"paths":[")" + src + R"("],"retainDaily":1,"repo":)" + repo_json(folder, "pw", 1) + "}");
  EXPECT_EQ(run["success"], true) << core::dump(run);
  EXPECT_EQ(run["status"], "completed");
  // success stays true and errorMsg carries a notice here, so a filled errorMsg alone does not
  // mean that the run failed.
  EXPECT_TRUE(run["errorMsg"].get<std::string>().starts_with("Hinweis: Einige Quelldateien"));
  EXPECT_NE(run["output"].get<std::string>().find("locked.txt \xE2\x80\x94"), std::string::npos) << run["output"];
  EXPECT_EQ(run["snapshots"]["snapshots"].size(), 1u);
}

TEST(FsBrowse, FoldersDrivesAndErrors) {
  ResticSandbox sb;
  std::string root = sb.make_tree("browse", {{"z.txt", "abc"}, {".hidden", ""}, {"a/x", ""}, {"B/y", ""}, {".git/h", ""}});
  fs::create_directories(sb.path("data disk"));
  // Two entries should remain: "/" once although it is listed twice, and the data disk, whose
  // space the mounts format writes as \040. The proc, overlay, cgroup and tmpfs lines are not real
  // disks, and the last mount point does not exist.
  ASSERT_TRUE(core::write_file(sb.path("mounts"),
                               "/dev/vda / ext4 rw 0 0\nproc /proc proc rw 0 0\n"
                               "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
                               "cgroup /sys/fs/cgroup/cpu cgroup rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
                               "/dev/vdb " + sb.path("data\\040disk") + " xfs rw 0 0\n"
                               "/dev/vdc /nonexistent-mount ext4 rw 0 0\n/dev/vda / ext4 rw 0 0\n",
                               0644));
  Options o = offline(sb);
  o.mounts_file = sb.path("mounts");
  auto m = New(o);

  auto drives = exec(*m, "backup.fs-browse");
  // Without a path the command lists the drives, and path and parent are both empty. Entries leave
  // out size and hidden when these are zero or false.
  EXPECT_EQ(core::dump(drives), R"({"path":"","parent":"","entries":[{"name":"/","path":"/","isDir":true},{"name":")" +
                                    sb.path("data disk") + R"(","path":")" + sb.path("data disk") +
                                    R"(","isDir":true}],"os":"linux"})");

  auto listing = exec(*m, "backup.fs-browse", core::dump(core::json{{"path", root + "/"}}));
  EXPECT_EQ(listing["path"], root);
  EXPECT_EQ(listing["parent"], sb.dir().string());
  std::vector<std::string> names;
  for (const auto& e : listing["entries"]) names.push_back(e["name"]);
  // Folders come before files, and each group is sorted by name without regard to case: "a" stands
  // before "B", and ".hidden" follows the folders because it is a file.
  EXPECT_EQ(names, (std::vector<std::string>{".git", "a", "B", ".hidden", "z.txt"}));
  EXPECT_EQ(core::dump(listing["entries"][0]), R"({"name":".git","path":")" + root + R"(/.git","isDir":true,"hidden":true})");
  EXPECT_EQ(listing["entries"][4]["size"], 3);

  EXPECT_EQ(exec_error(*m, "backup.fs-browse", core::dump(core::json{{"path", root + "/z.txt"}})),
            "not a directory: " + root + "/z.txt");
  EXPECT_TRUE(exec_error(*m, "backup.fs-browse", R"({"path":"/no/such/dir"})").starts_with("cannot access path: "));

  // The path is normalised before its last part is taken off: "/a/b/../c" is first "/a/c" and then
  // "/a", and the trailing slash of "/a/b/" does not count as a part of its own.
  struct P {
    const char* in;
    const char* want;
  } parents[] = {{"/", ""}, {"/a", "/"}, {"/a/b/", "/a"}, {"/a/./b", "/a"}, {"/a/b/../c", "/a"}};
  for (const auto& p : parents) EXPECT_EQ(computeParent(p.in), p.want) << p.in;
}

// The heartbeat asks Status: it must answer while Install's restic waits for a repository that
// accepts connections and never answers. Stop, and the limit, end that wait.
TEST(Install, StatusAndStopDoNotWaitForTheRepository) {
  if (ResticSandbox::binary().empty()) GTEST_SKIP() << ResticSandbox::kSkip;
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "ended by Stop" : "ended by the limit");
    ResticSandbox sb;
    ScopedEnv env{{"RESTIC_CACHE_DIR", sb.cache_dir()}};
    testsupport::LogCapture logs;
    testsupport::LoopbackListener silent;  // connections wait in its queue, unanswered
    Options o = offline(sb);
    // An hour when Stop is to end the wait, so that the limit cannot be what ended it; two seconds
    // when the limit itself is tested.
    o.init_limit = by_stop ? std::chrono::hours(1) : std::chrono::seconds(2);
    auto m = New(o);
    auto ctx = core::with_cancel(core::Context::background());
    // Declared before the guard and thus destroyed after it. The destructor of a future from
    // std::async blocks until its task ends, so on a failed assertion the cancel has to come
    // first.
    std::future<core::Status> installed, stopped;
    std::future<module::ModuleStatus> status;
    struct CancelFirst {
      core::Context c;
      ~CancelFirst() { c.cancel(); }  // before the futures wait: a failure must not leave restic waiting
    } guard{ctx};
    installed = std::async(std::launch::async, [&] {
      return m->Install(ctx, core::json{{"repoPath", "rest:http://" + silent.host_port() + "/"}, {"password", "pw"}});
    });
    // The listening socket becomes readable once a connection is queued, which proves that restic
    // is now waiting for an answer and Install is in the middle of its work.
    pollfd p{silent.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "restic never reached the repository";
    // Asked on another thread, so that a Status blocked by Install shows up as a timeout and not
    // as a hanging test.
    status = std::async(std::launch::async, [&] { return m->Status(); });
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready) << "Status waits for restic init";
    // Install must still be waiting at this point; had it already returned, the quick answer from
    // Status would prove nothing.
    EXPECT_EQ(installed.wait_for(0s), std::future_status::timeout);
    if (by_stop) {
      stopped = std::async(std::launch::async, [&] { return m->Stop(core::Context::background()); });
      ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    }
    ASSERT_EQ(installed.wait_for(30s), std::future_status::ready) << "restic init was not ended";
    // A failed initialisation does not fail Install: it returns success and leaves only the log
    // record checked next.
    EXPECT_TRUE(installed.get());
    EXPECT_NE(logs.attr("backup: repo init failed (may already exist)", "error"), "<no record>");
  }
}

// backup.jobs keeps every running job and the newest 50 finished ones, each output bounded.
TEST(Jobs, BoundedInNumberAndOutput) {
  core::ManualClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only the first run blocks on the future; exchange hands out the true value once, whichever
  // thread asks.
  std::atomic<bool> first{true};
  Options o;
  o.clock = &clock;
  o.run = [&](const core::Context&, const core::ProcessSpec& spec) -> core::Result<core::ProcessResult> {
    if (first.exchange(false)) released.wait();
    // The status lines should vanish from the job. The 3000 plain lines come to about 170 kB, well
    // over the 64 KiB a job may keep, so the cut falls before the summary at the end.
    std::string out;
    for (int i = 0; i < 200; ++i) out += status_line(i);
    for (int i = 0; i < 3000; ++i) out += "plain line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    out += R"({"message_type":"summary","files_new":1,"snapshot_id":"0badc0de"})" "\n";
    spec.on_data(out, false);
    return exited(0);
  };
  auto m = New(o);
  auto secs = [&] { return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count(); };
  // A job's id is made from its start time in seconds, so the first job's id can be worked out in
  // advance as long as the clock stands still.
  std::string oldest = "backup-" + std::to_string(secs());
  auto running = std::async(std::launch::async, [&] { return m->HandleCommand(core::Context::background(), {"backup.run", ""}); });
  // If an assertion fails early, this frees the blocked run. It is declared after the future and
  // so destroyed before it; otherwise the future's destructor would wait for a run that cannot
  // end.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    ~Release() {
      if (!done) p.set_value();
    }
  } guard{release};
  // The clock may move only after the first job has taken its start time, or its id would differ
  // from the expected one.
  ASSERT_TRUE(eventually([&] { return exec(*m, "backup.jobs").contains(oldest); }, 30s));
  for (int i = 0; i < 60; ++i) {
    // A step of one second gives each run an id of its own; two runs within the same second would
    // share one.
    clock.advance(std::chrono::seconds(1));
    exec(*m, "backup.run");
  }
  auto jobs = exec(*m, "backup.jobs");
  // Fifty finished jobs plus the running one, which does not count against the bound.
  EXPECT_EQ(jobs.size(), 51u);
  EXPECT_EQ(jobs[oldest]["status"], "running");
  // Run i started at secs() - 60 + i. Of the 60 finished runs the first ten have been dropped and
  // 11 to 60 remain.
  for (int i = 1; i <= 60; ++i)
    EXPECT_EQ(jobs.contains("backup-" + std::to_string(secs() - 60 + i)), i > 10) << i;
  for (const auto& [id, job] : jobs.items()) {
    if (job["status"] == "running") continue;
    std::string out = job["output"];
    EXPECT_LE(out.size(), kMaxJobOutput + 32) << id;
    // The cut keeps the beginning of the plain text and the summary from the very end, and drops
    // what lies between.
    EXPECT_NE(out.find("\"snapshot_id\":\"0badc0de\""), std::string::npos) << id;
    EXPECT_EQ(out.find("\"message_type\":\"status\""), std::string::npos) << id;
    EXPECT_NE(out.find("plain line 0 "), std::string::npos) << id;
  }
  // Set before the release, because the guard's destructor would otherwise call set_value a second
  // time and throw.
  guard.done = true;
  release.set_value();
  ASSERT_TRUE(running.get());
  jobs = exec(*m, "backup.jobs");
  EXPECT_EQ(jobs.size(), 50u);
  EXPECT_EQ(jobs[oldest]["status"], "completed") << "the oldest start, but the latest end";
  // The released job becomes the 51st finished one, so the oldest of the others goes: run 11,
  // whose id is secs() - 60 + 11, or secs() - 49. Dropping by start time would have removed the
  // released job itself.
  EXPECT_FALSE(jobs.contains("backup-" + std::to_string(secs() - 49)));
}

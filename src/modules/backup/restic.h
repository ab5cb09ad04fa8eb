#pragma once
// The module's interface to restic: repository strings and environments, command lines,
// the streaming reader of --json output and the condensed texts the platform shows.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/process.h"

namespace tlx::modules::backup {

// A repository as the platform describes it in every multi-repository command.
struct RepoConfig {
  int64_t RepoId = 0;
  int64_t TenantId = 0;
  std::string Name;
  std::string BackendType;
  core::json BackendConfig = core::json::object();
  std::string Password;
  bool NoEncryption = false;
  std::string Compression;
};

// A JSON number as a 64-bit integer: truncated, and clamped to the range instead of overflowing
// (restic and the platform may send 1e308). Anything else is 0.
int64_t clampedInt(const core::json& v);
// The same for counts of files and bytes, which are never negative.
int64_t clampedCount(const core::json& v);

// Field readers of the commands' parameters: a wrong JSON type is an error naming the key;
// absent keys and null keep the value. Numbers are truncated to integers.
core::Status readInt(const core::json& j, const char* key, int64_t& out);
core::Status readString(const core::json& j, const char* key, std::string& out);
core::Status readBool(const core::json& j, const char* key, bool& out);
core::Status readStrings(const core::json& j, const char* key, std::vector<std::string>& out);

// Wrong JSON types are errors; absent keys and null keep the defaults.
core::Status from_json(const core::json& j, RepoConfig& out);

inline constexpr const char* kContainerFolder = "telvarinox-backup";

core::Result<std::string> resticURL(const RepoConfig& repo);
// The UNC folder of an smb share (\\server\share\path); only Windows reaches such a folder.
std::string smbUNC(const std::string& server, const std::string& share, std::string path);
// A repository string fit for logs: the password of its URL's user information is masked,
// also where the URL would not parse (a password holding "/", "?" or "#").
std::string redactRepository(std::string_view repo);
// The folder itself when it already holds a repository ("config"), else its subfolder.
std::string resolveLocalContainer(const std::string& folder);
// The variables added to the agent's own environment for one restic run.
std::map<std::string, std::string> resticEnv(const std::string& repository, const RepoConfig& repo);

// Refuses what restic or the shell could read as something else than a plain path: "..".
core::Status checkPath(std::string_view what, std::string_view path);

// Runs a child process; run_process outside tests.
using Runner = std::function<core::Result<core::ProcessResult>(const core::Context&, const core::ProcessSpec&)>;

// A restic run bound to the context it was prepared with.
struct ResticProcess {
  core::Context ctx;
  core::ProcessSpec spec;
};

// restic ran and exited non-zero ("exit status N") or was ended by a signal ("signal: N").
struct ResticExit : core::ErrorDetail {
  int code = -1;
};
// The process error of a finished run, in Go's texts the platform knows: "exit status N" or
// "signal: <name>" (both with ResticExit), or the failure to run at all.
core::Status resticStatus(const core::Result<core::ProcessResult>& r);
// The exit code of a process error: 0 for none, -1 when restic did not run to an exit.
int resticExitCode(const core::Error* err);

// Latest progress of one streamed run; absent values are not sent.
struct ProgressState {
  std::optional<double> pct;
  std::optional<int64_t> filesDone, totalFiles, bytesDone, totalBytes;
  std::string currentFile;
  // Takes the values of one "status" line; false for any other line.
  bool update(std::string_view line);
  core::json message(int64_t runLogId) const;
};

// Splits a stream into lines. A line longer than max_line is handed on as a marker line once,
// and the rest of it up to its line feed is skipped: the stream is always read on.
class LineReader {
 public:
  using Sink = std::function<void(std::string_view line)>;
  static constexpr size_t kMaxLine = 1 << 20;
  static constexpr const char* kOverlongMarker = "...[line longer than 1 MiB skipped]";
  explicit LineReader(size_t max_line = kMaxLine);
  void feed(std::string_view chunk, const Sink& sink);
  // The last line when the stream did not end with a line feed.
  void finish(const Sink& sink);

 private:
  size_t max_line_;
  std::string buf_;
  bool skipping_ = false;
};

// What a restic run printed (both streams, whole lines interleaved) and how it ended.
struct ResticOutput {
  std::string output;
  core::Status status;  // the process error: ResticExit, start failure or cancellation
};

struct BackupSummary {
  std::string SnapshotId;
  int64_t FilesNew = 0, FilesChanged = 0, BytesAdded = 0;
  std::string Text;
};
BackupSummary summarizeResticBackup(std::string_view output);

struct RestoreSummary {
  int64_t Restored = 0, Bytes = 0, Skipped = 0;
};
RestoreSummary parseResticRestoreSummary(std::string_view output);

std::string humanBytes(int64_t n);
int64_t parseHumanBytes(std::string_view text);
// The text unchanged up to limit bytes, else its first limit bytes and "...[truncated]".
std::string truncateOutput(std::string_view text, size_t limit);
// Trimmed output, or "Keine Ausgabe" when there is none.
std::string outputText(std::string_view output);

}  // namespace tlx::modules::backup

/*
 * Translates between the agent's backup settings and restic's command-line world. On the way in,
 * from_json reads a RepoConfig leniently, resticURL turns it into a repository address and
 * resticEnv into the environment that carries address and credentials. On the way out, LineReader
 * cuts the output stream into lines, ProgressState picks the progress from status lines, and the
 * summary functions condense the finished output into counts and a readable text. resticStatus
 * attaches the exit code to an error, and resticExitCode gets it back out. Numbers from JSON pass
 * through the clamping helpers, so odd values cannot overflow.
 */
#include "modules/backup/restic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/quote.h"
#include "core/strings.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;

core::Error type_error(std::string_view key, const char* want, const core::json& got) {
  return core::Error("field \"" + std::string(key) + "\": expected " + want + ", got " + got.type_name());
}

// A backend parameter counts only as a non-empty string.
std::string param(const RepoConfig& r, const char* key) {
  auto it = r.BackendConfig.find(key);
  // A missing key, a number and null all come back as an empty string, so callers need a single
  // empty test for their required parameters.
  if (it == r.BackendConfig.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The port only as a JSON number above 0 (truncated, as a float would be).
int64_t port_param(const RepoConfig& r) {
  auto it = r.BackendConfig.find("port");
  if (it == r.BackendConfig.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  // Written as a negated range so that NaN fails too. 22.9 becomes 22, while 0.5 and 70000 give 0,
  // which resticURL replaces by the backend's default port.
  if (!(v >= 1 && v <= 65535)) return 0;
  return static_cast<int64_t>(v);
}

// Percent-encoding of everything but unreserved characters (and "/" in a path): restic decodes
// the URL's user and path again.
std::string url_escape(std::string_view s, bool keep_slash) {
  // Works byte by byte, so a UTF-8 character becomes several escapes. "a b@c" turns into
  // "a%20b%40c", and an "@" or ":" in a user name cannot be taken for a separator of the URL.
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(c);
    } else {
      out += "%" + core::hex_upper(std::string_view(&c, 1));
    }
  }
  return out;
}

// The host as the URL carries it. ssh gets the host as its first argument: a name beginning
// with "-" would be read as an option.
core::Result<std::string> sftp_host(std::string_view host) {
  std::string_view h = host;
  bool bracketed = h.size() > 2 && h.front() == '[' && h.back() == ']';
  if (bracketed) h = h.substr(1, h.size() - 2);
  // A colon marks IPv6, since neither a name nor an IPv4 address contains one. Brackets are
  // accepted only around IPv6, and the result has them in any case: "::1" and "[::1]" both give
  // "[::1]", while "[nas]" is refused.
  bool v6 = h.find(':') != std::string_view::npos;
  bool ok = !h.empty() && h.front() != '-' && (!bracketed || v6);
  for (char c : h) {
    auto u = static_cast<unsigned char>(c);
    ok = ok && (v6 ? std::isxdigit(u) || c == ':' || c == '.' : std::isalnum(u) || c == '-' || c == '.' || c == '_');
  }
  if (!ok) return core::fail("host " + core::quote(host) + " ist kein Rechnername und keine IP-Adresse");
  return v6 ? "[" + std::string(h) + "]" : std::string(h);
}

std::string format(const char* fmt, auto... args) {
  // The first call only measures. The second may write one byte more than s.size(), the
  // terminating zero, which lands on the string's own terminator.
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
  std::snprintf(s.data(), s.size() + 1, fmt, args...);
  return s;
}

}  // namespace

namespace {
// Treats an explicit null like a missing key, so the read functions below leave the caller's
// default in place for both.
const core::json* field(const core::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
}  // namespace

// Converts a JSON number without undefined behaviour: fractions are cut towards zero, values out
// of range stop at the nearest limit, and NaN or a non-number gives 0. So 1.9 becomes 1 and 1e30
// becomes INT64_MAX.
int64_t clampedInt(const core::json& v) {
  // Must come before the integer test, which is also true for unsigned values; reading 2^63
  // directly as int64_t would turn it negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return 0;
  double d = v.get<double>();
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; everything below it converts without overflow.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// For counts and sizes, where a negative value makes no sense and becomes 0.
int64_t clampedCount(const core::json& v) { return std::max<int64_t>(0, clampedInt(v)); }

// The read functions share one contract: a missing or null field succeeds and leaves out
// untouched, a wrong type fails and names the field, and out is written only on success.
core::Status readInt(const core::json& j, const char* key, int64_t& out) {
  const auto* v = field(j, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return core::fail(type_error(key, "a number", *v));
  out = clampedInt(*v);
  return {};
}

core::Status readString(const core::json& j, const char* key, std::string& out) {
  const auto* v = field(j, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return core::fail(type_error(key, "a string", *v));
  out = v->get<std::string>();
  return {};
}

core::Status readBool(const core::json& j, const char* key, bool& out) {
  const auto* v = field(j, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return core::fail(type_error(key, "a boolean", *v));
  out = v->get<bool>();
  return {};
}

core::Status readStrings(const core::json& j, const char* key, std::vector<std::string>& out) {
  const auto* v = field(j, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return core::fail(type_error(key, "an array of strings", *v));
  // Collected aside first, so that a wrong element halfway through does not leave out partly
  // filled.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return core::fail(type_error(key, "an array of strings", *v));
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

// Fields that are absent keep the values out already had, and a null document changes nothing.
core::Status from_json(const core::json& j, RepoConfig& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return core::fail(std::string("expected a JSON object, got ") + j.type_name());
  // All the reads run while this list is built, before the first check. The first error in list
  // order is returned, and the valid fields have been stored by then.
  for (auto st : {readInt(j, "repoId", out.RepoId), readInt(j, "tenantId", out.TenantId), readString(j, "name", out.Name),
                  readString(j, "backendType", out.BackendType), readString(j, "password", out.Password),
                  readBool(j, "noEncryption", out.NoEncryption), readString(j, "compression", out.Compression)}) {
    if (!st) return st;
  }
  // Only the object type is checked here. Its entries are judged when param and port_param look
  // them up, so a wrongly typed one counts as missing.
  if (const auto* v = field(j, "backendConfig")) {
    if (!v->is_object()) return core::fail(type_error("backendConfig", "an object", *v));
    out.BackendConfig = *v;
  }
  return {};
}

// A "config" entry marks the folder itself as a repository, as restic keeps a file of that name at
// the top of each one. Otherwise the repository belongs in the container subfolder. An error
// during the check counts as not found.
std::string resolveLocalContainer(const std::string& folder) {
  std::error_code ec;
  if (fs::exists(fs::path(folder) / "config", ec)) return folder;
  return (fs::path(folder) / kContainerFolder).string();
}

// Joins server, share and path with backslashes: "nas", "backup" and "/a/b" give \\nas\backup\a\b.
// An empty path yields the share without a trailing backslash.
std::string smbUNC(const std::string& server, const std::string& share, std::string path) {
  std::string unc = "\\\\" + server + "\\" + share;
  if (path.empty()) return unc;
  // Removes the leading separator, which would otherwise be doubled by the one added in the
  // return.
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.starts_with('\\')) path.erase(0, 1);
  for (char& c : path)
    if (c == '/') c = '\\';
  return unc + "\\" + path;
}

std::string redactRepository(std::string_view repo) {
  std::string out(repo);
  size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;  // sftp:user@host:path carries no password
  size_t start = scheme + 3;
  // To the last "@", not the first "/": a password may hold "/", "?" or "#", and masking too
  // much of a log text does no harm.
  size_t at = out.rfind('@');
  if (at == std::string::npos || at < start) return out;
  // The first colon after the scheme ends the user name, so further colons belong to the password
  // and are masked with it. A colon behind the "@" only introduces the port.
  size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  out.replace(colon + 1, at - colon - 1, "***");
  return out;
}

// Compares whole path components, so "a/../b" is refused while "a..b" passes.
core::Status checkPath(std::string_view what, std::string_view path) {
  for (const auto& part : fs::path(path)) {
    if (part == "..") return core::fail(std::string(what) + " " + core::quote(path) + ": '..' is not allowed");
  }
  return {};
}

// Builds the repository address for the backend type and fails with a message naming the missing
// parameters. Credentials are not part of the address, as resticEnv passes them separately; only
// the sftp forms contain a user name.
core::Result<std::string> resticURL(const RepoConfig& r) {
  const std::string& type = r.BackendType;
  if (type == "local") {
    std::string path = param(r, "path");
    if (path.empty()) return core::fail("local backend: 'path' fehlt");
    // Must run on the text as configured, before resolveLocalContainer looks at the disk.
    if (auto st = checkPath("local backend: path", path); !st) return core::fail(st.error());
    return resolveLocalContainer(path);
  }
  if (type == "smb") {
    std::string server = param(r, "server"), share = param(r, "share"), path = param(r, "path");
    if (server.empty() || share.empty()) return core::fail("smb backend: server/share erforderlich");
#ifdef _WIN32
    // Checks only the path inside the share, as the UNC form is put together afterwards.
    if (auto st = checkPath("smb backend: path", path); !st) return core::fail(st.error());
    return resolveLocalContainer(smbUNC(server, share, path));
#else
    // restic would take the UNC text for a relative folder name and create it in the working
    // directory.
    return core::fail(
        "smb backend: nur unter Windows verfuegbar; unter Linux die Freigabe einhaengen und als Backend \"local\" "
        "angeben");
#endif
  }
  if (type == "s3") {
    std::string endpoint = param(r, "endpoint"), bucket = param(r, "bucket");
    if (endpoint.empty() || bucket.empty()) return core::fail("s3 backend: endpoint/bucket erforderlich");
    // Without a scheme restic speaks HTTPS: an http:// endpoint keeps its scheme.
    if (endpoint.starts_with("https://")) endpoint.erase(0, 8);
    return "s3:" + endpoint + "/" + bucket;
  }
  if (type == "b2") {
    std::string bucket = param(r, "bucket"), path = param(r, "path");
    if (bucket.empty()) return core::fail("b2 backend: bucket erforderlich");
    return path.empty() ? "b2:" + bucket : "b2:" + bucket + ":" + path;
  }
  if (type == "rclone") {
    std::string remote = param(r, "remote"), path = param(r, "path");
    if (remote.empty()) return core::fail("rclone backend: remote erforderlich");
    return "rclone:" + remote + ":" + path;
  }
  if (type == "sftp" || type == "hetzner-sb") {
    std::string host = param(r, "host"), user = param(r, "user"), path = param(r, "path");
    if (host.empty() || user.empty() || path.empty()) return core::fail(type + " backend: host/user/path erforderlich");
    int64_t port = port_param(r);
    // Both types use the same URL form and differ only in the default port, 22 for sftp and 23 for
    // hetzner-sb.
    if (port == 0) port = type == "sftp" ? 22 : 23;
    auto h = sftp_host(host);
    if (!h) return core::fail(type + " backend: " + h.error().text());
    // Only restic's URL form carries a port ("sftp:user@host:port:path" is read as the path
    // "port:path"). One slash follows the port; a path of its own beginning with "/" is
    // absolute, any other is relative to the login folder (as on a storage box).
    return "sftp://" + url_escape(user, false) + "@" + *h + ":" + std::to_string(port) + "/" + url_escape(path, true);
  }
  return core::fail("unbekannter backendType: " + type);
}

// Returns only the variables to set. The password travels here rather than on a command line, and
// types other than b2 and s3 get no credentials of their own.
std::map<std::string, std::string> resticEnv(const std::string& repository, const RepoConfig& r) {
  std::map<std::string, std::string> env{{"RESTIC_REPOSITORY", repository}};
  if (!r.NoEncryption) env["RESTIC_PASSWORD"] = r.Password;
  // Leaves the variable out when the parameter is empty, instead of setting it to an empty value.
  auto put = [&](const char* name, const char* key) {
    if (auto v = param(r, key); !v.empty()) env[name] = v;
  };
  if (r.BackendType == "b2") {
    put("B2_ACCOUNT_ID", "accountId");
    put("B2_ACCOUNT_KEY", "appKey");
  } else if (r.BackendType == "s3") {
    put("AWS_ACCESS_KEY_ID", "accessKey");
    put("AWS_SECRET_ACCESS_KEY", "secretKey");
    put("AWS_DEFAULT_REGION", "region");
  }
  return env;
}

// Success means that the process ran and ended with 0. A run that could not be carried out keeps
// its own error without a ResticExit, while a signal or another exit code attaches one.
core::Status resticStatus(const core::Result<core::ProcessResult>& r) {
  if (!r) return core::fail(r.error());
  ResticExit e;
  // The signal is tested before the exit code, so a killed process cannot pass as a success
  // through an exit code of 0.
  if (r->term_signal != 0) {
    e.code = -1;
#ifdef _WIN32
    std::string name = std::to_string(r->term_signal);  // Windows ends no process by a signal
#else
    std::string name = ::strsignal(r->term_signal);
#endif
    return core::fail(core::Error::with_detail("signal: " + name, e));
  }
  if (r->exit_code == 0) return {};
  e.code = r->exit_code;
  return core::fail(core::Error::with_detail("exit status " + std::to_string(r->exit_code), e));
}

// Gives 0 for no error, the stored code for a ResticExit and -1 for the rest. So -1 stands for a
// run ended by a signal as well as for one that has no exit code at all.
int resticExitCode(const core::Error* err) {
  if (err == nullptr) return 0;
  if (auto* e = core::as<ResticExit>(*err)) return e->code;
  return -1;
}

// Takes one line and returns true if it was a status message, even when it changed no value.
// Fields missing from the line keep their earlier values, so the state is the sum of what was seen
// so far.
bool ProgressState::update(std::string_view line) {
  if (!line.starts_with('{')) return false;
  // Cheap test first: most lines of a long backup are status lines, the rest need no parse.
  if (line.find("\"status\"") == std::string_view::npos) return false;
  // The text test above can match a file name or another message, so the parsed message_type
  // decides.
  auto j = core::parse_json(line);
  if (!j || !j->is_object()) return false;
  auto type = j->find("message_type");
  if (type == j->end() || *type != "status") return false;
  if (auto it = j->find("percent_done"); it != j->end() && it->is_number()) {
    // restic reports a fraction: 0.427 becomes 42.7, and a value slightly above 1 is held at 100.
    double p = 100 * it->get<double>();
    if (!std::isnan(p)) pct = std::clamp(p, 0.0, 100.0);
  }
  auto integer = [&](const char* key, std::optional<int64_t>& field) {
    auto it = j->find(key);
    if (it != j->end() && it->is_number()) field = clampedCount(*it);
  };
  integer("files_done", filesDone);
  integer("total_files", totalFiles);
  integer("bytes_done", bytesDone);
  integer("total_bytes", totalBytes);
  if (auto it = j->find("current_files"); it != j->end() && it->is_array() && !it->empty() && (*it)[0].is_string())
    currentFile = (*it)[0].get<std::string>();
  return true;
}

// Leaves out what has not been reported yet, so a receiver can tell "unknown" from 0.
core::json ProgressState::message(int64_t runLogId) const {
  core::json m{{"runLogId", runLogId}};
  if (pct) m["pct"] = *pct;
  if (filesDone) m["filesDone"] = *filesDone;
  if (totalFiles) m["totalFiles"] = *totalFiles;
  if (bytesDone) m["bytesDone"] = *bytesDone;
  if (totalBytes) m["totalBytes"] = *totalBytes;
  if (!currentFile.empty()) m["currentFile"] = currentFile;
  return m;
}

// Reserves at most 64 KiB up front. A larger limit is used only when a line really grows that
// long.
LineReader::LineReader(size_t max_line) : max_line_(max_line) { buf_.reserve(std::min<size_t>(max_line, 64 << 10)); }

// Passes each complete line to sink without its newline and keeps an unfinished rest for the next
// call. "abc" followed by "def\nxy" delivers "abcdef" and holds "xy". Empty lines are delivered
// too.
void LineReader::feed(std::string_view chunk, const Sink& sink) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
    bool complete = nl != std::string_view::npos;
    // The rest of an overlong line is dropped up to its newline; what follows it in the same chunk
    // is read normally again.
    if (skipping_) {
      if (complete) skipping_ = false;
      continue;
    }
    // Tested before appending, so the buffer does not grow past the limit. A line of exactly
    // max_line_ bytes still passes.
    if (buf_.size() + piece.size() > max_line_) {
      buf_.clear();
      sink(kOverlongMarker);
      // If the newline was already in this piece, the line is over and the next one must not be
      // skipped. Otherwise the marker has been sent once and the remaining pieces stay silent.
      skipping_ = !complete;
      continue;
    }
    if (!complete) {
      buf_.append(piece);
    } else if (buf_.empty()) {
      // A line that lies whole within the chunk is handed over without being copied into the
      // buffer.
      sink(piece);
    } else {
      buf_.append(piece);
      sink(buf_);
      buf_.clear();
    }
  }
}

// To be called at the end of the stream, as a last line without a newline would otherwise stay in
// the buffer. The reader can then take a new stream.
void LineReader::finish(const Sink& sink) {
  if (!buf_.empty()) sink(buf_);
  buf_.clear();
  skipping_ = false;
}

// Uses steps of 1024 with two decimals: 1536 gives "1.50 KB" and 5242880 gives "5.00 MB". Values
// below 1024, negative ones included, are printed as plain bytes.
std::string humanBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  int64_t div = 1024;
  int exp = 0;
  // Counts the further steps after the first. The largest int64_t takes five, which selects "E",
  // the last letter of the table.
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return format("%.2f %cB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

// Reads a number and an optional unit separated by white space, with comma or point as decimal
// sign: "1,5 GiB" becomes 1.5 * 1073741824 = 1610612736. Text that does not start with a number
// gives 0.
int64_t parseHumanBytes(std::string_view text) {
  std::string s(core::trim(text));
  for (char& c : s)
    if (c == ',') c = '.';
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  if (words.empty()) return 0;
  double v = 0;
  try {
    size_t used = 0;
    v = std::stod(words[0], &used);
    // stod stops at the first character it cannot use, so a word such as "12abc" would otherwise
    // count as 12.
    if (used != words[0].size()) v = 0;
  } catch (...) {
    v = 0;
  }
  std::string unit = words.size() > 1 ? core::to_upper(words[1]) : "B";
  double factor = 1;
  if (unit == "KB" || unit == "KIB") factor = 1024;
  else if (unit == "MB" || unit == "MIB") factor = 1048576;
  else if (unit == "GB" || unit == "GIB") factor = 1073741824;
  else if (unit == "TB" || unit == "TIB") factor = 1099511627776.0;
  // The product is checked as a double before the cast: 9.2e18 lies just below the int64_t limit,
  // so what passes can be converted.
  double r = v * factor;
  // No size is negative; a minus sign is noise, not a size.
  if (!std::isfinite(r) || r >= 9.2e18 || r < 0) return 0;
  return static_cast<int64_t>(r);
}

// The limit applies to the bytes kept from text. The mark comes on top, so a cut result is 14
// bytes longer than the limit.
std::string truncateOutput(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...[truncated]";
}

std::string outputText(std::string_view output) {
  auto t = core::trim(output);
  return t.empty() ? "Keine Ausgabe" : std::string(t);
}

// Goes through the complete output once and sorts each line: the summary fills the counts, errors
// become warnings, other JSON objects such as status lines are dropped, and the rest is kept as
// plain output. The text is then put together in that order.
BackupSummary summarizeResticBackup(std::string_view output) {
  BackupSummary s;
  std::vector<std::string> warnings, plain;
  size_t plain_total = 0;
  for (const auto& raw : core::split(output, "\n")) {
    std::string_view line = core::trim(raw);
    if (line.empty()) continue;
    if (line.starts_with('{')) {
      auto j = core::parse_json(line);
      if (j && j->is_object()) {
        // A missing type or one that is not a string becomes an empty one, which matches neither
        // branch below, so the line is dropped.
        auto type = j->value("message_type", core::json()).is_string() ? (*j)["message_type"].get<std::string>() : "";
        auto number = [&](const char* key) -> int64_t {
          auto it = j->find(key);
          return it == j->end() ? 0 : clampedCount(*it);
        };
        if (type == "summary") {
          // Only a summary with a snapshot id leads to the "Snapshot" line in the text; the counts
          // are stored either way.
          if (auto it = j->find("snapshot_id"); it != j->end() && it->is_string()) s.SnapshotId = it->get<std::string>();
          s.FilesNew = number("files_new");
          s.FilesChanged = number("files_changed");
          s.BytesAdded = number("data_added");
        } else if (type == "error" && warnings.size() < 20) {
          std::string item, message;
          if (auto it = j->find("item"); it != j->end() && it->is_string()) item = it->get<std::string>();
          if (auto e = j->find("error"); e != j->end() && e->is_object()) {
            if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
          }
          if (!item.empty() || !message.empty()) warnings.push_back("\xE2\x80\xA2 " + item + " \xE2\x80\x94 " + message);
        }
        // Reached by JSON objects only. A line that begins with "{" but does not parse falls
        // through to the plain output, so it is not lost.
        continue;
      }
    }
    // Counts every plain line but keeps the first 30, so that the note about shortened output can
    // be added later.
    if (plain_total++ < 30) plain.emplace_back(line);
  }
  std::string text;
  if (!s.SnapshotId.empty()) {
    text += "Snapshot " + s.SnapshotId + " erstellt: " + std::to_string(s.FilesNew) + " neu, " +
            std::to_string(s.FilesChanged) + " ge\xC3\xA4ndert, " + humanBytes(s.BytesAdded) + " hinzugef\xC3\xBCgt\n";
  }
  if (!warnings.empty()) {
    text += "\nWarnungen (Dateien \xC3\xBC" "bersprungen):\n";
    for (const auto& w : warnings) text += w + "\n";
  }
  if (!plain.empty()) {
    text += "\nAusgabe:\n";
    for (const auto& p : plain) text += p + "\n";
    if (plain_total > 30) text += "\xE2\x80\xA6[gek\xC3\xBCrzt]\n";
  }
  // Shortens the assembled text as a whole. The snapshot line stands first and thus survives a
  // long list of warnings.
  s.Text = truncateOutput(text, 5000);
  if (s.Text.empty()) s.Text = "Keine Ausgabe";
  return s;
}

// Searches restic's plain-text summary without regard to case. "Restored 12 files/dirs (1.5 GiB),
// skipped 3" gives Restored 12, Bytes 1610612736 and Skipped 3. A part that is not found keeps its
// default.
RestoreSummary parseResticRestoreSummary(std::string_view output) {
  RestoreSummary r;
  std::string lower = core::to_lower(output);
  auto digits_after = [&](size_t pos) {
    int64_t v = 0;
    size_t i = pos;
    // Stops before v * 10 + 9 could exceed INT64_MAX, so an overlong digit run cannot overflow.
    // Without a digit at pos the result is 0.
    while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && v < (INT64_MAX - 9) / 10)
      v = v * 10 + (lower[i++] - '0');
    return v;
  };
  if (size_t p = lower.find("restored "); p != std::string::npos) {
    p += 9;
    r.Restored = digits_after(p);
    // The size is taken from the first pair of brackets after the count. Positions found in lower
    // are applied to output, which relies on both having the same length.
    size_t open = lower.find('(', p);
    if (open != std::string::npos) {
      size_t close = lower.find(')', open);
      if (close != std::string::npos) r.Bytes = parseHumanBytes(output.substr(open + 1, close - open - 1));
    }
  }
  // Searched from the start and independently of the restored part, so either can be missing.
  if (size_t p = lower.find("skipped "); p != std::string::npos) r.Skipped = digits_after(p + 8);
  return r;
}

}  // namespace tlx::modules::backup

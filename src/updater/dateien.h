#pragma once
// Small helpers of the updater's file handling. The portable steps live in apply.cpp and
// restart.cpp; what differs per system is declared here and defined once per system
// (system_linux.cpp, windows/system_windows.cpp).
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tlx::updater {

// The current time in nanoseconds since the Unix epoch, as decimal text (temporary and backup names).
std::string nanosJetzt();
// Name prefixes of the updater's own files beside the executable: downloads before they are
// checked, and the probe of write access. Each is followed by nanosJetzt() at its creation.
inline constexpr const char* kDownloadPrefix = ".telvarinox-agent-update-";
inline constexpr const char* kTrayDownloadPrefix = ".telvarinox-agent-tray-update-";
inline constexpr const char* kProbePrefix = ".telvarinox-agent-write-probe-";
// Removes what a run that was killed left of those in folder: only files stamped before
// `before` (nanoseconds since the epoch), so that a download of this run is never touched.
void abgebrocheneDateienEntfernen(const std::string& folder, long long before);

// ---- per system ----

// The last component of a path (after this system's separators).
std::string baseName(const std::string& path);
// Whether anything carries the name (a link that leads nowhere too).
bool vorhanden(const std::string& path);
// Whether the name is there and not a folder.
bool istDatei(const std::string& path);
// The names in a folder, without "." and ".."; empty when it cannot be read.
std::vector<std::string> ordnerInhalt(const std::string& folder);

struct DateiSchliessen {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using LeseDatei = std::unique_ptr<std::FILE, DateiSchliessen>;
// Opened for binary reading, not inherited by children; the error names the path.
core::Result<LeseDatei> lesendOeffnen(const std::string& path);
// Up to n bytes at offset off; fewer at the end of the file.
core::Result<std::string> leseBereich(std::FILE* f, unsigned long long off, size_t n);
core::Result<unsigned long long> dateiGroesse(std::FILE* f);

// A new file for a download: created here and now (never an existing file or a planted link),
// writable and readable by this account alone until it has been checked.
class NeueDatei {
 public:
  static core::Result<NeueDatei> anlegen(const std::string& path);
  NeueDatei(NeueDatei&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  NeueDatei& operator=(NeueDatei&&) = delete;
  ~NeueDatei();
  core::Status schreiben(std::string_view data);
  core::Status schliessen();

 private:
  NeueDatei(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// A verified download becomes runnable for everybody (a mode on Linux; nothing to do on Windows).
core::Status ausfuehrbarMachen(const std::string& path);
// The path with links resolved; empty when that fails.
std::string aufgeloest(const std::string& path);
// Gives the file at from the second name to (a hard link), where a running executable allows it:
// the swap is then one rename over the target. False where it does not; the file moves aside then.
bool zweiterName(const std::string& from, const std::string& to);
// The arguments this process was started with, without the program name.
std::vector<std::string> prozessArgumente();

}  // namespace tlx::updater

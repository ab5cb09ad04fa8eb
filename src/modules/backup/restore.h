#pragma once
// Restores to the snapshot's own paths: restic writes into a fresh folder that only the
// agent's user can enter, and the files are then moved to where they belong. restic itself
// follows symbolic links below its target, and a local user may have planted some there.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tlx::modules::backup {

// Paths are UTF-8 text; std::filesystem on Windows would read a narrow string in the ANSI code page.
inline std::filesystem::path u8path(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }
inline std::string u8text(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Where those folders are made when the module's options name no other place.
std::string defaultRestoreBase();

// A new folder name (or name-2, name-3, ...) below base, mode 0700; base is created when
// missing and must be a real folder of the agent's user (Windows: owned by it, the system or the
// administrators, and no link), which is then closed to others.
core::Result<std::string> makeRestoreFolder(const std::string& base, const std::string& name);

// Moves everything below the folder from into the same places below the folder to, counting
// the files (everything that is not a folder). No symbolic link is ever followed, neither on
// the way to either folder nor below them:
// - a link (or file) found where a folder belongs is refused with an error naming the place;
// - a link found where a file belongs is replaced, the link itself and never what it points to;
// - a folder found where a file belongs is refused.
// Folders that exist keep their owner and mode; the ones created get those of the restored copy.
// Across file systems a file is copied into a new file beside its place and renamed over it.
// The first refusal or failure ends the move; what was not moved stays below from.
core::Status moveIntoPlace(const core::Context& ctx, const std::string& from, const std::string& to, int64_t& files);

// Moves what restic restored below folder to the snapshot's own paths (Linux: below "/";
// Windows: each drive letter folder to its drive, relocateWindowsDriveDirs) and removes folder.
// When a move fails folder stays, so nothing restored is lost. text: what was moved, also when
// the move failed part way.
core::Status relocateRestored(const core::Context& ctx, const std::string& folder, std::string& text);

#ifdef _WIN32
// Each single-letter folder below folder merged into its drive root: one line per drive,
// "Wiederhergestellt auf X:\: N Dateien", or the text for nothing moved.
core::Status relocateWindowsDriveDirs(const core::Context& ctx, const std::string& folder, std::string& text);
// Merges source into target (created when missing), replacing files of the same name; never
// through a link or junction at a place where a folder belongs. files counts those moved.
core::Status mergeMoveDir(const core::Context& ctx, const std::string& source, const std::string& target,
                          int64_t& files);
// A copy beside target, renamed over it when complete: a link at target is replaced, not written
// through.
core::Status copyFileOverwrite(const core::Context& ctx, const std::string& source, const std::string& target);
// A new folder that only the system, the administrators and its owner can enter; an existing
// file, folder or link at path is an error (ErrorKind of "already exists" kept in the text).
core::Status createPrivateFolder(const std::string& path);
#endif

}  // namespace tlx::modules::backup

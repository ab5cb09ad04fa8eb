#pragma once
// Restores to the snapshot's own paths: restic writes into a fresh folder that only the
// agent's user can enter, and the files are then moved to where they belong. restic itself
// follows symbolic links below its target, and a local user may have planted some there.
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tlx::modules::backup {

// Where those folders are made when the module's options name no other place.
std::string defaultRestoreBase();

// A new folder name (or name-2, name-3, ...) below base, mode 0700; base is created when
// missing and must be a real folder of the agent's user, which is then closed to others.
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

}  // namespace tlx::modules::backup

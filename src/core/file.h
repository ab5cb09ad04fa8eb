#pragma once
// File helpers: whole-file reads and atomic replacement.
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "core/error.h"

namespace tlx::core {

// Reads the whole file. Errors read "open <path>: <reason>" with the errno kept.
Result<std::string> read_file(const std::string& path);
// The same for a file that may be outside input: more than max bytes fail ("... more than N bytes").
Result<std::string> read_file(const std::string& path, size_t max);

// Writes data to a new temporary file beside path (path + ".tmp." and a unique suffix) with
// exactly the given mode, then renames it over path. Writers of one path in this process take
// turns. Errors: "write tmp: %w" or "rename: %w" (the temporary file is removed).
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode);

// Whether a file name is one of write_file_atomic's temporaries ("<name>.tmp.XXXXXX").
bool is_atomic_temporary(std::string_view name);
// Removes the temporaries a killed process left in dir (not below it); how many went. Only for
// a directory whose files this process alone writes, before it writes any of them.
size_t remove_atomic_temporaries(const std::string& dir);

// Plain write (create or truncate) with the given mode.
Status write_file(const std::string& path, std::string_view data, mode_t mode);
// Writes a file that must not exist yet: an existing file or a link planted at path is an
// error ("open <path>: File exists"), never opened.
Status write_new_file(const std::string& path, std::string_view data, mode_t mode);

// Creates dir with its missing parents. Only the directories made here get mode (exactly,
// whatever the umask); existing ones keep theirs. Returns those it made, outermost first.
// Errors read "mkdir <dir>: <reason>".
Result<std::vector<std::string>> make_dirs(const std::string& dir, mode_t mode);

bool file_exists(const std::string& path);
// Opens path for appending, binary, not inherited by children: created with mode if missing, and
// an existing file of ours loses the permission bits that mode does not grant; it goes to the
// group gid when one is given (Windows: neither is applied). -1 with errno set on failure.
int open_append_fd(const std::string& path, mode_t mode, std::optional<unsigned> gid = std::nullopt);
// Removes a file; a file that is not there is no error.
Status remove_file(const std::string& path);
// Renames from over to, replacing a file that is there.
Status rename_file(const std::string& from, const std::string& to);
// Permission bits of an existing file.
Result<mode_t> file_mode(const std::string& path);
// Whether a new file can be created in dir now (tried with a probe file that is removed).
Status check_dir_writable(const std::string& dir);

// The first executable file of that name in the directories of PATH, as execvp would find it;
// a name with a slash is taken as it is when it names an executable file. Empty if none.
std::string find_in_path(const std::string& name);

// Path of the running executable; empty if it cannot be determined.
std::string executable_path();

// Directory part of a path ("." when there is none).
std::string dir_name(const std::string& path);
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace tlx::core

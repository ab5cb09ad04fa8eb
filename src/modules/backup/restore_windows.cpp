// Restores to the snapshot's own paths on Windows: restic writes below a private folder, with each
// drive as a folder named by its letter (C:\Users\x becomes <folder>\C\Users\x); the files are then
// moved to their drives. No junction or symbolic link is entered on the way: a local user may have
// planted one where a folder of the snapshot belongs.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <filesystem>

#include "core/windows/win32.h"
#include "modules/backup/backup.h"
#include "modules/backup/restore.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;
using core::win32::widen;
using core::win32::win_error;

// The system, the administrators and the owner; inherited by what restic creates below it.
constexpr const wchar_t* kPrivateDacl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

std::string arrow(const std::string& from, const std::string& to) { return "move " + from + " \xE2\x86\x92 " + to; }

// A drive root already ends in a separator: "C:\" and "Users" give "C:\Users", without a doubled
// backslash.
std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('\\') || dir.ends_with('/') ? dir + name : dir + "\\" + name;
}

// For a link these are the attributes of the link itself, not those of its target.
DWORD attributes(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()); }
// INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass as
// a link. Any reparse point counts as a link here.
bool is_link(DWORD a) { return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
// True for a junction or a link to a folder too, so callers that need a real folder must also ask
// is_link.
bool is_dir(DWORD a) { return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// A file moved from the private folder keeps that folder's rights; it takes its new folder's.
void inherit_rights(const std::string& path) {
  // An ACL with no entries of its own. Together with the unprotected flag it makes the system fill
  // in the entries inherited from the new parent; alone it would deny everyone.
  ACL empty;
  if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return;
  std::wstring w = widen(path);
  (void)::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &empty, nullptr);
}

struct Names {
  std::vector<std::pair<std::string, bool>> entries;  // name, a real folder (not a link)
};

// Gives all names at once, so callers can move and remove entries while they go through the
// result.
core::Result<Names> list(const std::string& dir) {
  Names n;
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW(widen(join(dir, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return core::fail(win_error("list " + dir, ::GetLastError()));
  do {
    std::string name = core::win32::narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    // A junction or folder link is listed as no folder, which keeps the recursion in mergeMoveDir
    // out of it.
    bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    n.entries.emplace_back(std::move(name), folder);
  } while (::FindNextFileW(h, &fd));
  // FindNextFileW returns false at the end and on an error alike. The code is saved before
  // FindClose can change it.
  DWORD e = ::GetLastError();
  ::FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return core::fail(win_error("list " + dir, e));
  return n;
}

std::atomic<uint64_t> copy_seq{0};

// CopyFileExW calls this as the copy proceeds, with the context as data, so a large file can be
// cancelled midway.
DWORD CALLBACK copy_progress(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE,
                             LPVOID data) {
  return static_cast<const core::Context*>(data)->done() ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

// On success the caller owns sd and must release it with LocalFree.
core::Status security_from(const wchar_t* sddl, PSECURITY_DESCRIPTOR& sd) {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    return core::fail(win_error("security descriptor", ::GetLastError()));
  return {};
}

// The owner of path is this account, the system or the administrators.
core::Status owned_by_us(const std::string& path) {
  // owner points into sd, so sd is freed only after the last comparison.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = widen(path);
  DWORD rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &sd);
  if (rc != ERROR_SUCCESS) return core::fail(win_error("owner of " + path, rc));
  bool ok = owner != nullptr &&
            (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  // Not one of the two well-known owners, so the account of this process is compared. If its token
  // cannot be read, ok stays false and the folder is refused.
  if (!ok && owner != nullptr) {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      // A SID takes at most 68 bytes, so 256 hold the structure and the SID stored behind it.
      char buf[256];
      DWORD len = 0;
      if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &len))
        ok = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
      ::CloseHandle(token);
    }
  }
  ::LocalFree(sd);
  if (!ok) return core::fail(path + ": kein Ordner des Agents (fremder Besitzer)");
  return {};
}

}  // namespace

// The rights are passed to the creating call, so the folder does not exist for a moment with
// rights inherited from its parent.
core::Status createPrivateFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (auto st = security_from(kPrivateDacl, sd); !st) return st;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  BOOL ok = ::CreateDirectoryW(widen(path).c_str(), &sa);
  // Saved at once, because LocalFree may change the last error. makeRestoreFolder depends on this
  // code to recognise a name that is taken.
  DWORD e = ::GetLastError();
  ::LocalFree(sd);
  if (!ok) return core::fail(win_error("create " + path, e));
  return {};
}

std::string defaultRestoreBase() {
  const char* drive = std::getenv("SystemDrive");
  // With SystemDrive set to "D:" the folder lies directly below D:\; an unset or empty variable
  // gives C:.
  return std::string(drive != nullptr && *drive != '\0' ? drive : "C:") + "\\telvarinox-restore-tmp";
}

core::Result<std::string> makeRestoreFolder(const std::string& base, const std::string& name) {
  if (attributes(base) == INVALID_FILE_ATTRIBUTES) {
    // Something may have appeared at base since the look above. That is no error yet: the checks
    // below judge whatever stands there now. Missing parents are not created, so they do end here.
    if (auto st = createPrivateFolder(base); !st && !core::is(st.error(), core::ErrorKind::already_exists))
      return core::fail(st.error());
  }
  // Read again after the creation. Type and owner are checked before the rights change, so a link
  // or a stranger's folder is refused without being altered.
  DWORD a = attributes(base);
  if (!is_dir(a) || is_link(a)) return core::fail(base + ": kein Ordner des Agents (Link oder Datei)");
  if (auto st = owned_by_us(base); !st) return core::fail(st.error());
  // One made before, or by an administrator, is closed to others again.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (auto st = security_from(kPrivateDacl, sd); !st) return core::fail(st.error());
  // Points into sd, which must live until the rights are set. The protected flag in that call
  // shuts out entries inherited from the parent of base.
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = widen(base);
  DWORD rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return core::fail(win_error("close " + base, rc));
  // The creation itself tests whether a name is free: name, then name-2 up to name-100. Any error
  // other than a taken name ends the search.
  for (int i = 1; i <= 100; ++i) {
    std::string path = join(base, i == 1 ? name : name + "-" + std::to_string(i));
    auto st = createPrivateFolder(path);
    if (st) return path;
    if (!core::is(st.error(), core::ErrorKind::already_exists)) return core::fail(st.error());
  }
  return core::fail("create " + join(base, name) + ": all names taken");
}

core::Status copyFileOverwrite(const core::Context& ctx, const std::string& source, const std::string& target) {
  // In the same folder as target, so the final step is a rename within one volume. Process 4242
  // would first use "a.txt.tlx-restore.4242.0" for a.txt.
  std::string tmp = target + ".tlx-restore." + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(copy_seq++);
  if (ctx.done()) return core::fail(*ctx.err());
  BOOL cancel = FALSE;
  // The flags refuse an existing file under the temporary name and copy a link as a link, not as
  // the content behind it.
  if (!::CopyFileExW(widen(source).c_str(), widen(tmp).c_str(), copy_progress, const_cast<core::Context*>(&ctx), &cancel,
                     COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(widen(tmp).c_str());
    // An abort asked for by copy_progress is reported as the context's own error, so the caller
    // sees a cancellation and not a copy failure.
    if (e == ERROR_REQUEST_ABORTED && ctx.done()) return core::fail(*ctx.err());
    return core::fail(win_error("copy", e));
  }
  if (!::MoveFileExW(widen(tmp).c_str(), widen(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(widen(tmp).c_str());
    return core::fail(win_error("replace", e));
  }
  return {};
}

// Works depth first and returns at the first failure, with files holding what was moved so far.
// Entries not yet reached stay in source.
core::Status mergeMoveDir(const core::Context& ctx, const std::string& source, const std::string& target,
                          int64_t& files) {
  auto names = list(source);
  if (!names) return core::fail(names.error());
  DWORD ta = attributes(target);
  if (ta == INVALID_FILE_ATTRIBUTES) {
    // A folder that someone else created in the meantime is accepted here, and its attributes are
    // then read anew for the same check as any other.
    if (!::CreateDirectoryW(widen(target).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return core::fail(win_error("create " + target, ::GetLastError()));
    ta = attributes(target);
  }
  // A drive root is no place a user could plant a link (Wine shows its drives as links).
  bool drive_root = target.size() == 3 && target[1] == ':' && (target[2] == '\\' || target[2] == '/');
  if (!is_dir(ta) || (is_link(ta) && !drive_root))
    return core::fail(arrow(source, target) +
                      ": kein Ordner an dieser Stelle (symbolischer Link oder Datei; Links werden nicht verfolgt)");
  for (const auto& [name, folder] : names->entries) {
    if (ctx.done()) return core::fail(core::wrap(*ctx.err(), "move " + source));
    std::string src = join(source, name), dst = join(target, name);
    if (folder) {
      if (auto st = mergeMoveDir(ctx, src, dst, files); !st) return st;
      // Succeeds on an empty folder only, so nothing that is still inside gets lost.
      if (!::RemoveDirectoryW(widen(src).c_str())) return core::fail(win_error("remove " + src, ::GetLastError()));
      continue;
    }
    // Tested first so that this case gets its own message and does not end up in the copy below.
    DWORD da = attributes(dst);
    if (is_dir(da) && !is_link(da)) return core::fail(arrow(src, dst) + ": ein Ordner steht an dieser Stelle");
    // A rename replaces a link at the place, never what it points to.
    if (!::MoveFileExW(widen(src).c_str(), widen(dst).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      // MoveFileExW does not cross volumes without a flag that is not given here, so the file is
      // copied. Other rename failures take this way too, and the copy then reports its own error.
      if (auto st = copyFileOverwrite(ctx, src, dst); !st) return core::fail(core::wrap(st.error(), arrow(src, dst)));
      if (!::DeleteFileW(widen(src).c_str())) return core::fail(win_error("remove " + src, ::GetLastError()));
    }
    // Needed after a rename, which keeps the closed rights of the private folder; without it the
    // file's usual users could be shut out.
    inherit_rights(dst);
    ++files;
  }
  return {};
}

core::Status relocateWindowsDriveDirs(const core::Context& ctx, const std::string& folder, std::string& text) {
  auto names = list(folder);
  if (!names) return core::fail(names.error());
  std::vector<std::string> lines;
  // Used for success and failure alike, so the drives already finished are reported in both cases.
  auto joined = [&] {
    std::string t;
    for (const auto& l : lines) t += (t.empty() ? "" : "\n") + l;
    return t;
  };
  for (const auto& [name, is_folder] : names->entries) {
    // "c" leads to the root C:\, while a file or a folder named "CD" is passed over.
    if (!is_folder || name.size() != 1 || !std::isalpha(static_cast<unsigned char>(name[0]))) continue;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    std::string root = std::string(1, letter) + ":\\";
    // Starts at 0 for each drive, since every drive gets its own line.
    int64_t files = 0;
    std::string sub = join(folder, name);
    if (auto st = mergeMoveDir(ctx, sub, root, files); !st) {
      // Holds the lines of earlier drives only; files already moved on the failing drive are not
      // mentioned.
      text = joined();
      return core::fail(core::wrap(st.error(), "drive " + std::string(1, letter)));
    }
    std::error_code ec;
    fs::remove_all(u8path(sub), ec);
    lines.push_back("Wiederhergestellt auf " + root + ": " + std::to_string(files) + " Dateien");
  }
  // The text for nothing moved appears only when there was no drive folder at all. An empty drive
  // folder still gets its line, with 0 files.
  text = lines.empty() ? relocationText(0) : joined();
  return {};
}

core::Status relocateRestored(const core::Context& ctx, const std::string& folder, std::string& text) {
  // On failure this returns before the removal, so the private folder keeps what was not moved,
  // and text has already been set if a drive failed.
  if (auto st = relocateWindowsDriveDirs(ctx, folder, text); !st) return st;
  std::error_code ec;
  fs::remove_all(u8path(folder), ec);
  return {};
}

}  // namespace tlx::modules::backup

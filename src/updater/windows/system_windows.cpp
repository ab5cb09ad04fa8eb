// The updater's steps that differ per system, on Windows: a running executable can be renamed
// but not overwritten or deleted, a backup that resists is taken over or deleted at the next
// reboot, and the service is restarted by a detached helper through sc.exe.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "core/file.h"
#include "core/strings.h"
#include "core/windows/win32.h"
#include "logger/logger.h"
#include "updater/apply.h"
#include "updater/dateien.h"

namespace tlx::updater {

using core::fail;
using core::win32::Handle;
using core::win32::narrow;
using core::win32::widen;
using core::win32::win_error;

namespace {

constexpr auto kWerkzeugZeit = std::chrono::seconds(30);

// One waiting step of the restart helper: about n-1 seconds.
std::string sleepCmd(int n) { return "ping -n " + std::to_string(n) + " 127.0.0.1 >nul"; }

// takeown and icacls: a failure is worth a debug record only; the next step decides.
void werkzeug(const Ausfuehrer& ausfuehren, std::vector<std::string> argv, const char* meldung,
              const std::string& path) {
  core::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = kWerkzeugZeit;
  spec.max_output = 64 << 10;
  auto r = ausfuehren(core::Context(), spec);
  if (r && r->exit_code == 0) return;
  core::Error err = r ? core::Error("exit status " + std::to_string(r->exit_code)) : r.error();
  logger::debug(meldung, {{"path", path}, {"err", err}, {"out", r ? std::string(core::trim(r->out + r->err)) : ""}});
}

bool loeschen(const std::string& path) {
  if (::DeleteFileW(widen(path).c_str())) return true;
  DWORD e = ::GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::string baseName(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool vorhanden(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool istDatei(const std::string& path) {
  DWORD a = ::GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> ordnerInhalt(const std::string& folder) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW(widen(core::join_path(folder, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::string name = narrow(fd.cFileName);
    if (name != "." && name != "..") out.push_back(std::move(name));
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return out;
}

core::Result<LeseDatei> lesendOeffnen(const std::string& path) {
  // "N": not inherited by the processes we start.
  LeseDatei f(::_wfopen(widen(path).c_str(), L"rbN"));
  if (!f) return fail(core::errno_error("open " + path, errno));
  return f;
}

core::Result<std::string> leseBereich(std::FILE* f, unsigned long long off, size_t n) {
  if (::_fseeki64(f, static_cast<long long>(off), SEEK_SET) != 0) return fail(core::errno_error("read", errno));
  std::string out(n, '\0');
  size_t got = std::fread(out.data(), 1, n, f);
  if (got < n && std::ferror(f)) return fail(core::errno_error("read", errno));
  out.resize(got);
  return out;
}

core::Result<unsigned long long> dateiGroesse(std::FILE* f) {
  long long n = ::_filelengthi64(::_fileno(f));
  if (n < 0) return fail(core::errno_error("stat", errno));
  return static_cast<unsigned long long>(n);
}

core::Result<NeueDatei> NeueDatei::anlegen(const std::string& path) {
  // CREATE_NEW underneath: an existing file or a planted link under the name fails. The rights
  // are the install folder's, which lets only administrators and the system write.
  int fd = ::_wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(core::errno_error("open " + path, errno));
  return NeueDatei(path, fd);
}

NeueDatei::~NeueDatei() {
  if (fd_ >= 0) ::_close(fd_);
}

core::Status NeueDatei::schreiben(std::string_view data) {
  while (!data.empty()) {
    unsigned stueck = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = ::_write(fd_, data.data(), stueck);
    if (n < 0) return fail(core::errno_error("write " + path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Status NeueDatei::schliessen() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::_close(fd) != 0) return fail(core::errno_error("close " + path_, errno));
  return {};
}

// Whether a file may be run is its folder's rights, not a mode.
core::Status ausfuehrbarMachen(const std::string&) { return {}; }

std::string aufgeloest(const std::string& path) {
  Handle h(::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return {};
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  std::string out = narrow(buf);
  if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (out.starts_with("\\\\?\\")) return out.substr(4);
  return out;
}

// The loader holds a running image against deletion, and replacing a name deletes the file it
// carried: the old executable has to move aside.
bool zweiterName(const std::string&, const std::string&) { return false; }

std::vector<std::string> prozessArgumente() {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (argv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

bool tryStubbornRemove(const std::string& path, const Ausfuehrer& ausfuehren) {
  if (loeschen(path)) return true;
  werkzeug(ausfuehren, {"takeown", "/f", path}, "cleanup: takeown fehlgeschlagen", path);
  // The groups by their SIDs: "Administrators" is a name only on an English system.
  werkzeug(ausfuehren, {"icacls", path, "/grant", "*S-1-5-18:F", "/grant", "*S-1-5-32-544:F"},
           "cleanup: icacls fehlgeschlagen", path);
  if (loeschen(path)) {
    logger::info("cleanup: Datei nach ACL-Reset entfernt", {{"path", path}});
    return true;
  }
  if (::MoveFileExW(widen(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    logger::info("cleanup: Datei fuer Loeschung beim naechsten Reboot vorgemerkt", {{"path", path}});
    return true;
  }
  logger::warn("cleanup: MoveFileEx Delay-Until-Reboot fehlgeschlagen",
               {{"path", path}, {"err", win_error("MoveFileEx " + path, ::GetLastError())}});
  return false;
}

bool Updater::dienstInstalliert(const std::string& name) {
  core::ProcessSpec spec;
  spec.argv = {"sc.exe", "query", name};
  spec.timeout = kWerkzeugZeit;
  spec.max_output = 64 << 10;
  auto r = ausfuehren(core::Context(), spec);
  return r && r->exit_code == 0;
}

core::Status Updater::startServiceRestartHelper(const std::string& service) {
  // The name becomes part of a command line for cmd.exe: only plain names get that far.
  if (!gueltigerDienstName(service)) return fail("Dienstname ungueltig: " + service);
  std::string zeile = sleepCmd(4) + " & sc.exe stop " + service + " & " + sleepCmd(6) + " & sc.exe start " + service +
                      " & " + sleepCmd(11) + " & sc.exe start " + service;
  // An inner interpreter in the background: it outlives the agent, which the SCM is about to stop.
  core::ProcessSpec spec;
  spec.argv = {"cmd.exe", "/C", "start", "/B", "cmd.exe", "/C", zeile};
  if (auto pid = abkoppeln(spec); !pid) return fail(core::wrap(pid.error(), "cmd.exe-Helfer starten"));
  return {};
}

}  // namespace tlx::updater

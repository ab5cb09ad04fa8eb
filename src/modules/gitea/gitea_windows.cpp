// Gitea on Windows: it runs as the agent's own account (the service's), so there is no account
// to make or hand folders to; files are written through Win32 with UTF-8 paths.
#include <windows.h>

#include <algorithm>

#include "core/windows/win32.h"
#include "modules/gitea/gitea.h"
#include "modules/gitea/gitea_system.h"

namespace tlx::modules::gitea {

using core::win32::Handle;
using core::win32::widen;
using core::win32::win_error;

core::Result<std::optional<ServiceAccount>> serviceAccount(const core::Context&, const Options&, const std::string&) {
  return std::optional<ServiceAccount>();
}

core::Status handOver(const std::string&, const ServiceAccount&) { return {}; }

bool handOverRootFolder(const std::string& dir, const ServiceAccount&) {
  DWORD a = ::GetFileAttributesW(widen(dir).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string binaryFileName() { return "gitea.exe"; }

std::string signalText(int sig) { return "signal " + std::to_string(sig); }

core::Status checkExecutable(const std::string& path) {
  DWORD a = ::GetFileAttributesW(widen(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return core::fail(win_error("start " + path, ::GetLastError()));
  if (a & FILE_ATTRIBUTE_DIRECTORY) return core::fail(win_error("start " + path, ERROR_DIRECTORY));
  return {};
}

namespace {

class WinFile : public NewFile {
 public:
  WinFile(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  core::Status Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!::WriteFile(h_.get(), data.data(), chunk, &n, nullptr)) return core::fail(win_error("write " + path_, ::GetLastError()));
      data.remove_prefix(n);
    }
    return {};
  }
  core::Status Finish(bool) override {
    if (!::FlushFileBuffers(h_.get())) return core::fail(win_error("sync " + path_, ::GetLastError()));
    h_.reset();
    return {};
  }

 private:
  Handle h_;
  std::string path_;
};

}  // namespace

core::Result<std::unique_ptr<NewFile>> NewFile::Create(const std::string& path) {
  // CREATE_NEW fails on anything at the name, a link included; nobody else writes it meanwhile.
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return core::fail(win_error("open " + path, ::GetLastError()));
  return std::unique_ptr<NewFile>(std::make_unique<WinFile>(std::move(h), path));
}

}  // namespace tlx::modules::gitea

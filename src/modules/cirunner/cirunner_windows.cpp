#include <windows.h>

#include <cwchar>

#include "core/quote.h"
#include "core/strings.h"
#include "core/windows/win32.h"
#include "modules/cirunner/cirunner_system.h"

namespace tlx::modules::cirunner {

// The C runtime's environ is in the ANSI code page: the block of the system is UTF-16.
std::vector<std::pair<std::string, std::string>> agentEnvironment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    std::wstring_view kv(e);
    // "=C:=C:\dir" keeps a drive's current folder: no variable of the step's.
    size_t eq = kv.find(L'=', 1);
    if (kv.front() == L'=' || eq == std::wstring_view::npos) continue;
    out.emplace_back(core::win32::narrow(kv.substr(0, eq)), core::win32::narrow(kv.substr(eq + 1)));
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return out;
}

bool sameEnvName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && core::to_lower(a) == core::to_lower(b);
}

// cmd and PowerShell write to a pipe in the console's code page, which is the OEM one; what is
// valid UTF-8 already (a program that writes it) stays as it is.
std::string outputText(std::string raw) {
  if (raw.empty()) return raw;
  int n = static_cast<int>(raw.size());
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, raw.data(), n, nullptr, 0) > 0) return raw;
  int w = ::MultiByteToWideChar(CP_OEMCP, 0, raw.data(), n, nullptr, 0);
  if (w <= 0) return raw;
  std::wstring wide(static_cast<size_t>(w), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, raw.data(), n, wide.data(), w);
  return core::win32::narrow(wide);
}

// A run id becomes a folder: a device name (CON, NUL, COM1) would be the device, and "a:b" a
// stream of the file "a".
core::Status checkRunFolderName(const std::string& run_id) {
  if (run_id.empty()) return {};
  auto refused = [&](const std::string& why) { return core::fail("runId " + core::quote(run_id) + ": " + why); };
  for (unsigned char c : run_id) {
    if (c < 32 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return refused("no folder name on Windows (character " + core::quote(std::string(1, static_cast<char>(c))) + ")");
  }
  if (run_id.back() == '.' || run_id.back() == ' ') return refused("no folder name on Windows (ends in a dot or blank)");
  std::string stem = core::to_lower(run_id.substr(0, run_id.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  bool device = stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" ||
                stem == "conout$" ||
                (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' &&
                 stem[3] <= '9');
  if (device) return refused("no folder name on Windows (reserved device name)");
  return {};
}

}  // namespace tlx::modules::cirunner

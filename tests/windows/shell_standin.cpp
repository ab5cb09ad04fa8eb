// The tests' own sh.exe and powershell.exe under Wine, which has neither: copied under either name,
// it hands its command text to cmd.exe and returns cmd's exit status. As sh it takes exactly
// "-c TEXT"; as powershell exactly "-NoProfile -Command TEXT", and any other command line fails
// with 64, so a test sees the arguments as the program received them. "printenv NAME" prints
// the variable's value as UTF-8 (cmd writes in the console's code page), exit 1 when unset.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void write(DWORD which, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

int run_cmd(const std::wstring& text) {
  if (text.rfind(L"printenv ", 0) == 0) {
    std::wstring name = text.substr(9);
    std::vector<wchar_t> buf(32768);
    DWORD n = ::GetEnvironmentVariableW(name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return 1;
    write(STD_OUTPUT_HANDLE, utf8(std::wstring(buf.data(), n)) + "\n");
    return 0;
  }
  std::wstring line = L"cmd.exe /d /s /c \"" + text + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    write(STD_ERROR_HANDLE, "shell stand-in: cmd.exe not started\n");
    return 127;
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 1) return 70;
  std::wstring self = argv[0];
  self = self.substr(self.find_last_of(L"\\/") == std::wstring::npos ? 0 : self.find_last_of(L"\\/") + 1);
  for (auto& c : self) c = static_cast<wchar_t>(::towlower(c));
  if (self.size() > 4 && self.ends_with(L".exe")) self.resize(self.size() - 4);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (self == L"powershell") {
    if (args.size() != 3 || args[0] != L"-NoProfile" || args[1] != L"-Command") {
      write(STD_ERROR_HANDLE, "powershell stand-in: unexpected arguments\n");
      return 64;
    }
    return run_cmd(args[2]);
  }
  if (args.size() != 2 || args[0] != L"-c") {
    write(STD_ERROR_HANDLE, "sh stand-in: unexpected arguments\n");
    return 64;
  }
  return run_cmd(args[1]);
}

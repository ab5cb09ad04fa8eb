// Windows' own memory counters of a running process, found by its image name: what Task Manager
// shows as its private bytes and working set.
//   process_memory.exe IMAGE      (e.g. telvarinox-agent.exe)
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: process_memory.exe IMAGE\n");
    return 2;
  }
  std::wstring want(argv[1], argv[1] + std::strlen(argv[1]));
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int found = 0;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, want.c_str()) != 0) continue;
    HANDLE p = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, e.th32ProcessID);
    PROCESS_MEMORY_COUNTERS_EX c{};
    if (p != nullptr && ::GetProcessMemoryInfo(p, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c)) {
      std::printf("pid=%lu threads=%lu PrivateUsage=%.1fMiB WorkingSet=%.1fMiB PeakWorkingSet=%.1fMiB\n",
                  e.th32ProcessID, e.cntThreads, c.PrivateUsage / 1048576.0, c.WorkingSetSize / 1048576.0,
                  c.PeakWorkingSetSize / 1048576.0);
      ++found;
    }
    if (p != nullptr) ::CloseHandle(p);
  }
  ::CloseHandle(snap);
  return found > 0 ? 0 : 1;
}

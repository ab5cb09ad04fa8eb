// Gives the Windows agent under Wine a real container engine: serves a named pipe and relays each
// connection to a TCP port on 127.0.0.1, where socat hands it to the engine's unix socket (Wine's
// Winsock has no AF_UNIX). Runs until its standard input closes.
//   pipe_relay.exe PORT [PIPE]     (default \\.\pipe\docker_engine)
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::wstring breit(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Overlapped, so that the two directions of one connection never wait for each other on the
// handle (synchronous I/O on one pipe handle is serialised).
HANDLE instanz(const std::wstring& name) {
  return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 65536, 65536,
                            0, nullptr);
}

bool pipe_io(HANDLE h, bool lesen, char* buf, DWORD len, DWORD* n) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = lesen ? ::ReadFile(h, buf, len, nullptr, &ov) : ::WriteFile(h, buf, len, nullptr, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
    ::CloseHandle(ov.hEvent);
    return false;
  }
  ok = ::GetOverlappedResult(h, &ov, n, TRUE);
  ::CloseHandle(ov.hEvent);
  return ok && (*n > 0 || !lesen);
}

void verbinden(HANDLE pipe, int port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "pipe_relay: connect to 127.0.0.1:%d failed (%d)\n", port, ::WSAGetLastError());
    if (s != INVALID_SOCKET) ::closesocket(s);
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(pipe);
    return;
  }
  // The engine's answers back to the agent; a closed socket ends the connection for both.
  std::thread zurueck([pipe, s] {
    char buf[65536];
    for (;;) {
      int n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      DWORD w = 0;
      if (!pipe_io(pipe, false, buf, static_cast<DWORD>(n), &w)) break;
    }
    ::FlushFileBuffers(pipe);
    ::DisconnectNamedPipe(pipe);
  });
  char buf[65536];
  DWORD n = 0;
  while (pipe_io(pipe, true, buf, sizeof buf, &n)) {
    const char* p = buf;
    while (n > 0) {
      int w = ::send(s, p, static_cast<int>(n), 0);
      if (w <= 0) break;
      p += w;
      n -= static_cast<DWORD>(w);
    }
    if (n > 0) break;
  }
  // The agent left (or the pipe broke): the engine sees the end of the request stream.
  ::shutdown(s, SD_SEND);
  zurueck.join();
  ::closesocket(s);
  ::CloseHandle(pipe);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipe_relay.exe PORT [PIPE]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string name = argc > 2 ? argv[2] : "\\\\.\\pipe\\docker_engine";
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  const std::wstring wname = breit(name);
  HANDLE erste = instanz(wname);
  if (erste == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "pipe_relay: cannot create %s\n", name.c_str());
    return 1;
  }
  std::thread([wname, port, h = erste]() mutable {
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      BOOL ok = ::ConnectNamedPipe(h, &ov);
      DWORD err = ::GetLastError(), n = 0;
      if (!ok && err == ERROR_IO_PENDING) ok = ::GetOverlappedResult(h, &ov, &n, TRUE);
      else if (!ok && err == ERROR_PIPE_CONNECTED) ok = TRUE;
      ::CloseHandle(ov.hEvent);
      HANDLE naechste = instanz(wname);  // before this client is served, so that the next finds one
      if (ok) {
        std::thread(verbinden, h, port).detach();
      } else {
        ::CloseHandle(h);
      }
      if (naechste == INVALID_HANDLE_VALUE) return;
      h = naechste;
    }
  }).detach();
  std::printf("pipe_relay: %s -> 127.0.0.1:%d\n", name.c_str(), port);
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}

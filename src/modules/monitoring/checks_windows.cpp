/*
 * Connects to a TCP port before a deadline, builds the arguments for a ping run, decodes console
 * output, normalises drive names and looks for a process in the output of tasklist. connectTCP
 * does its own waiting, while pingSpec only hands back a spec for its caller to run. checkProcess
 * runs tasklist through env_ and passes the output through consoleText before searching it.
 * Failures come back as a status, an empty optional or a check result.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/strings.h"
#include "core/windows/win32.h"
#include "modules/monitoring/checks.h"

namespace tlx::modules::monitoring {

namespace {

using steady = std::chrono::steady_clock;

// Winsock counts its users: one start for the process, never undone (curl does the same).
bool winsock_ready() {
  // The static is initialised once even when threads race to it, and a failed start is remembered,
  // so later calls return false without trying again.
  static const bool ok = [] {
    WSADATA d{};
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

std::string wsa_text(std::string_view what, int code) {
  return core::win32::win_error(what, static_cast<DWORD>(code)).text();
}

// Owns one handle for one connection attempt. It lives inside the address loop, so each socket is
// closed before the next address is tried and on every return.
struct Socket {
  SOCKET s = INVALID_SOCKET;
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

}  // namespace

core::Status connectTCP(const core::Context& ctx, const std::string& host, int port, steady::time_point deadline) {
  auto fail = [](const std::string& why) { return core::fail(why); };
  if (!winsock_ready()) return fail("Winsock not available");

  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfoW* list = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (int rc = ::GetAddrInfoW(core::win32::widen(host).c_str(), service.c_str(), &hints, &list); rc != 0)
    return fail(wsa_text("lookup " + host, rc));
  // From here the address list is freed on every return, so the loop may leave early at any point.
  std::unique_ptr<addrinfoW, decltype(&::FreeAddrInfoW)> guard(list, ::FreeAddrInfoW);
  std::string last = "no address";
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    Socket sock;
    sock.s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock.s == INVALID_SOCKET) {
      last = wsa_text("socket", ::WSAGetLastError());
      continue;
    }
    // Non-blocking mode makes connect return at once with WSAEWOULDBLOCK, which leaves the waiting
    // to the loop below, where the deadline and the context are checked.
    u_long nonblocking = 1;
    ::ioctlsocket(sock.s, FIONBIO, &nonblocking);
    int err = 0;
    if (::connect(sock.s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      // This value stands if the loop ends with no answer from the poll. A cancelled context ends
      // the loop the same way, so ctx.done() is tested before the timeout text is chosen.
      err = WSAETIMEDOUT;
      // Short slices so that a cancelled context ends the wait promptly.
      while (!ctx.done() && steady::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        WSAPOLLFD p{sock.s, POLLOUT, 0};
        // With 5000 ms left the slice is 100 ms, and with less than 1 ms left it is 1. The lower
        // bound matters because the deadline may pass after the loop test, and a negative timeout
        // would make WSAPoll wait without end.
        int n = ::WSAPoll(&p, 1, static_cast<INT>(std::clamp<int64_t>(left.count(), 1, 100)));
        if (n > 0) {
          int so = 0;
          int len = sizeof so;
          // A ready socket only means that the attempt is over; SO_ERROR tells how it ended, with
          // 0 for success.
          err = ::getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len) != 0
                    ? ::WSAGetLastError()
                    : so;
          // A refused connect may show only as POLLERR/POLLHUP with SO_ERROR still 0.
          if (err == 0 && (p.revents & (POLLERR | POLLHUP)) != 0) err = WSAECONNREFUSED;
          break;
        }
        if (n < 0) {
          err = ::WSAGetLastError();
          break;
        }
      }
    }
    if (err == 0) return {};
    if (ctx.done()) return fail("cancelled");
    // Overwritten by each failed address, so the caller sees the reason of the last one tried.
    last = err == WSAETIMEDOUT ? "i/o timeout" : wsa_text("connect", err);
    if (steady::now() >= deadline) break;
  }
  return fail(last);
}

std::optional<core::ProcessSpec> pingSpec(const std::vector<std::string>& ping_command, const std::string& host,
                                          int secs) {
  // Windows' ping knows no "--": a host with a leading dash would be read as an option.
  if (host.starts_with('-') || host.starts_with('/')) return std::nullopt;
  core::ProcessSpec spec;
  spec.argv = ping_command;
  for (std::string a : {"-n", "1", "-w"}) spec.argv.push_back(a);
  // The -w option counts milliseconds, so 3 seconds become "3000". Widening before the
  // multiplication keeps a large value from overflowing int.
  spec.argv.push_back(std::to_string(static_cast<int64_t>(secs) * 1000));
  spec.argv.push_back(host);
  // Five seconds more than ping's own wait, so that ping can normally report a timeout itself
  // before the run is cut off.
  spec.timeout = std::chrono::seconds(secs + 5);
  spec.max_output = 64 << 10;
  return spec;
}

std::string consoleText(std::string raw) {
  if (raw.empty()) return raw;
  // The first call only measures and the second fills the buffer. Text that cannot be converted is
  // returned as it came.
  int n = ::MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  if (n <= 0) return raw;
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), w.data(), n);
  return core::win32::narrow(w);
}

// Blank input means drive C and "d:" becomes "D:\", while a longer path such as "D:\data" is only
// trimmed.
std::string volumePath(std::string_view mountpoint) {
  auto v = core::trim(mountpoint);
  if (v.empty()) return "C:\\";
  // "d:", "D:/" and "D:\" all name the root of drive D.
  if ((v.size() == 2 || (v.size() == 3 && (v[2] == '\\' || v[2] == '/'))) && v[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(v[0])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])))) + ":\\";
  return std::string(v);
}

ServiceCheckResult ServiceChecker::checkProcess(const core::Context& ctx, const ServiceCheck& c) const {
  // An empty name would be found in any process list.
  if (core::trim(c.ProcessName).empty()) return result(c, "process", "unknown", "no process name configured", 0);
  core::ProcessSpec spec;
  spec.argv = {"tasklist", "/FI", "IMAGENAME eq " + c.ProcessName, "/NH"};
  spec.timeout = std::chrono::seconds(30);
  spec.max_output = 1 << 20;
  auto run = env_.run_process(ctx, spec);
  // The exit code alone proves nothing, since tasklist also exits with 0 when its filter matches
  // no process, so the output must show the name.
  if (run && run->exit_code == 0 && tasklistShows(consoleText(std::move(run->out)), c.ProcessName))
    return result(c, "process", "ok", "process '" + c.ProcessName + "' is running", 0);
  return result(c, "process", "critical", "process '" + c.ProcessName + "' not found", 0);
}

}  // namespace tlx::modules::monitoring

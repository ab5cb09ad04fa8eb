// The engine's named pipe under Wine, against a pipe server of the test that answers like the engine.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/windows/win32.h"
#include "platform/engine_endpoint.h"

namespace tlx::platform {
namespace {

using namespace std::chrono_literals;
using core::win32::Handle;

std::string pipe_name() {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\tlx-engine-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++);
}

// One pipe instance, created before any client looks for it; serves one connection on a thread:
// reads the request head, hands it to antwort, writes what comes back, and holds the connection
// until released (so that a client can be seen waiting).
class PipeServer {
 public:
  explicit PipeServer(std::function<std::string(const std::string& request)> antwort, bool halten = false)
      : name(pipe_name()), antwort_(std::move(antwort)) {
    pipe_.reset(::CreateNamedPipeW(core::win32::widen(name).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
    freigabe_.reset(::CreateEventW(nullptr, TRUE, halten ? FALSE : TRUE, nullptr));
    thread_ = std::thread([this] { dienen(); });
  }
  ~PipeServer() {
    ::SetEvent(freigabe_.get());
    // A server still waiting for its client is woken by a client that comes and goes.
    ::CloseHandle(::CreateFileW(core::win32::widen(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    thread_.join();
  }
  bool ok() const { return pipe_.valid(); }
  void freigeben() { ::SetEvent(freigabe_.get()); }
  std::string anfrage() {
    std::lock_guard lk(mu_);
    return anfrage_;
  }

  const std::string name;

 private:
  void dienen() {
    if (!::ConnectNamedPipe(pipe_.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
    std::string req;
    char buf[4096];
    DWORD n = 0;
    while (req.find("\r\n\r\n") == std::string::npos && ::ReadFile(pipe_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      req.append(buf, n);
    }
    {
      std::lock_guard lk(mu_);
      anfrage_ = req;
    }
    std::string reply = antwort_(req);
    DWORD w = 0;
    if (!reply.empty()) ::WriteFile(pipe_.get(), reply.data(), static_cast<DWORD>(reply.size()), &w, nullptr);
    ::WaitForSingleObject(freigabe_.get(), INFINITE);
    ::FlushFileBuffers(pipe_.get());
    ::DisconnectNamedPipe(pipe_.get());
  }

  Handle pipe_, freigabe_;
  std::function<std::string(const std::string&)> antwort_;
  std::mutex mu_;
  std::string anfrage_;
  std::thread thread_;
};

struct Ergebnis {
  core::Result<core::HttpResponse> resp;
  std::string body;
};

Ergebnis anfragen(const core::Context& ctx, const std::string& pfad, core::HttpRequest req) {
  Ergebnis e{core::fail("unset"), {}};
  e.resp = EngineAnfrage(ctx, pfad, req, [&](long, std::string_view chunk) {
    e.body.append(chunk);
    return true;
  });
  return e;
}

TEST(WindowsEnginePipe, SpeaksHttpLikeTheEngine) {
  struct Fall {
    const char* name;
    std::string antwort;
    long status;
    std::string body;
  };
  const std::string json = R"({"Version":"24.0.7","ApiVersion":"1.43"})";
  const std::vector<Fall> faelle = {
      {"content-length",
       "HTTP/1.1 200 OK\r\nApi-Version: 1.43\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json,
       200, json},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"Ver\r\n1a;ext=1\r\nsion\":\"x\",\"ApiVersion\":\"\"}\r\n0\r\n\r\n",
       200, "{\"Version\":\"x\",\"ApiVersion\":\"\"}"},
      {"until close", "HTTP/1.0 404 Not Found\r\n\r\npage not found\n", 404, "page not found\n"},
      {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", 304, ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    PipeServer server([&](const std::string&) { return f.antwort; });
    ASSERT_TRUE(server.ok());
    auto e = anfragen(core::Context(), server.name, {"GET", "http://docker/v1.41/version", {}, {}});
    ASSERT_TRUE(e.resp) << e.resp.error().text();
    EXPECT_EQ(e.resp->status, f.status);
    EXPECT_EQ(e.body, f.body);
    EXPECT_TRUE(server.anfrage().starts_with("GET /v1.41/version HTTP/1.1\r\nHost: docker\r\n")) << server.anfrage();
  }

  PipeServer post([](const std::string&) { return std::string("HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\n{}"); });
  auto e = anfragen(core::Context(), post.name, {"POST", "http://docker/v1.41/containers/x/start", {}, {}});
  ASSERT_TRUE(e.resp) << e.resp.error().text();
  EXPECT_EQ(e.resp->status, 409);
  EXPECT_NE(post.anfrage().find("\r\nContent-Length: 0\r\n"), std::string::npos) << post.anfrage();
  EXPECT_NE(post.anfrage().find("\r\nConnection: close\r\n\r\n"), std::string::npos) << post.anfrage();
}

TEST(WindowsEnginePipe, BrokenRepliesAreErrors) {
  const std::vector<std::pair<const char*, std::string>> faelle = {
      {"no status line", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"closed in the header", "HTTP/1.1 200 OK\r\nContent-"},
      {"endless header line", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a')},
  };
  for (const auto& [name, antwort] : faelle) {
    SCOPED_TRACE(name);
    PipeServer server([&](const std::string&) { return antwort; });
    auto e = anfragen(core::Context(), server.name, {"GET", "/v1.41/version", {}, {}});
    ASSERT_FALSE(e.resp);
    EXPECT_TRUE(e.resp.error().text().starts_with("GET /v1.41/version: ")) << e.resp.error().text();
  }
}

TEST(WindowsEnginePipe, OnlyNamedPipesAreOpened) {
  char tmp[MAX_PATH];
  ASSERT_GT(::GetTempPathA(MAX_PATH, tmp), 0u);
  std::string datei = std::string(tmp) + "tlx-engine-test.txt";
  ASSERT_NE(::CreateFileA(datei.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  for (const std::string& pfad : {datei, std::string("\\\\.\\pipe\\..\\") + datei, std::string("\\\\.\\pipe\\"),
                                  std::string("\\\\.\\pipe\\a/../../x"), std::string("/var/run/docker.sock")}) {
    SCOPED_TRACE(pfad);
    auto err = PruefeEngineEndpoint(pfad);
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::is(*err, core::ErrorKind::not_found));
    auto v = EngineVerbinden(core::Context(), pfad);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().text().find("not a named pipe"), std::string::npos) << v.error().text();
  }
  WIN32_FILE_ATTRIBUTE_DATA attr{};
  ASSERT_TRUE(::GetFileAttributesExA(datei.c_str(), GetFileExInfoStandard, &attr));
  EXPECT_EQ(attr.nFileSizeLow, 0u);
  ::DeleteFileA(datei.c_str());

  EXPECT_EQ(EngineEndpoints(), std::vector<std::string>{"\\\\.\\pipe\\docker_engine"});
  EXPECT_FALSE(PruefeEngineEndpoint("\\\\.\\pipe\\docker_engine"));
  EXPECT_FALSE(PruefeEngineEndpoint("\\\\.\\PIPE\\podman-machine-default"));
}

TEST(WindowsEnginePipe, MissingPipeIsNotFound) {
  auto v = EngineVerbinden(core::Context(), pipe_name());
  ASSERT_FALSE(v);
  EXPECT_TRUE(core::is(v.error(), core::ErrorKind::not_found)) << v.error().text();
}

// Runs fn on a thread; the test fails rather than hangs when it does not end.
template <class F>
auto bald(F fn) {
  auto f = std::async(std::launch::async, std::move(fn));
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << "a cancelled wait did not end";
  return f.get();
}

TEST(WindowsEnginePipe, CancellationEndsEveryWait) {
  // A read that the engine never answers: cancelled from outside, and by a deadline.
  {
    PipeServer stumm([](const std::string&) { return std::string(); }, true);
    core::Context ctx;
    std::thread abbruch([&] {
      while (stumm.anfrage().empty()) std::this_thread::sleep_for(5ms);
      ctx.cancel();
    });
    auto e = bald([&] { return anfragen(ctx, stumm.name, {"GET", "/v1.41/containers/x/logs?follow=1", {}, {}}); });
    abbruch.join();
    ASSERT_FALSE(e.resp);
    EXPECT_TRUE(core::is(e.resp.error(), core::ErrorKind::cancelled)) << e.resp.error().text();
  }
  {
    PipeServer stumm([](const std::string&) { return std::string(); }, true);
    auto ctx = core::with_timeout(core::Context(), 300ms);
    auto e = bald([&] { return anfragen(ctx, stumm.name, {"GET", "/v1.41/version", {}, {}}); });
    ASSERT_FALSE(e.resp);
    EXPECT_TRUE(core::is(e.resp.error(), core::ErrorKind::deadline_exceeded)) << e.resp.error().text();
  }
  // Every instance busy: the connect waits, and ends with the context.
  {
    PipeServer belegt([](const std::string&) { return std::string(); }, true);
    auto erster = EngineVerbinden(core::Context(), belegt.name);
    ASSERT_TRUE(erster) << erster.error().text();
    auto ctx = core::with_timeout(core::Context(), 300ms);
    auto zweiter = bald([&] { return EngineVerbinden(ctx, belegt.name); });
    ASSERT_FALSE(zweiter);
    EXPECT_TRUE(core::is(zweiter.error(), core::ErrorKind::deadline_exceeded)) << zweiter.error().text();
  }
}

TEST(WindowsEnginePipe, BodyConsumerStopsTheTransfer) {
  PipeServer server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");  // and then nothing
  }, true);
  std::string body;
  auto resp = bald([&] {
    return EngineAnfrage(core::Context(), server.name, {"GET", "/v1.41/containers/x/logs", {}, {}},
                         [&](long status, std::string_view chunk) {
                           EXPECT_EQ(status, 200);
                           body.append(chunk);
                           return false;
                         });
  });
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(body, "abc");

  auto falsch = EngineAnfrage(core::Context(), server.name, {"GET", "/v1.41/x\r\nX-Injected: 1", {}, {}},
                              [](long, std::string_view) { return true; });
  ASSERT_FALSE(falsch);
}

}  // namespace
}  // namespace tlx::platform

// The engine client and the Docker module over a named pipe under Wine, against a pipe server
// that answers like the engine.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "modules/docker/docker.h"
#include "modules/docker/engine.h"
#include "support/windows/engine_pipe.h"

namespace tlx::modules::docker {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::EnginePipe;
using testsupport::engineAntwort;
using testsupport::logRahmen;

std::string pipeName() {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\tlx-docker-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++);
}

const std::string kVersion =
    R"({"Version":"20.10.24","ApiVersion":"1.41","Os":"windows","Arch":"amd64","KernelVersion":"10.0 20348",)"
    R"("Platform":{"Name":""},"Components":[{"Name":"Engine","Version":"20.10.24"}]})";
const std::string kListe =
    R"([{"Id":"c1","Names":["/web"],"Image":"nginx","ImageID":"sha256:1","Command":"nginx","Created":1700000000,)"
    R"("State":"running","Status":"Up 2 hours","Labels":{"com.docker.compose.project":"shop"}},)"
    R"j({"Id":"c2","Names":["/db"],"Image":"postgres","State":"exited","Status":"Exited (0)"}])j";
const std::string kDetail =
    R"({"Id":"c1","Name":"/web","RestartCount":2,"State":{"Status":"running","Running":true,"ExitCode":0,)"
    R"("StartedAt":"2026-12-16T04:00:00.123456789Z"},"HostConfig":{"RestartPolicy":{"Name":"always"}},)"
    R"("Config":{"Tty":false}})";

// Enough of the engine for the module: version, list, inspect, start (204, then 304 once
// running), stop refused, logs once and followed (chunked, held open).
EnginePipe::Antwort engine(const std::string& method, const std::string& path, std::atomic<bool>& laeuft) {
  const std::string p = path.substr(0, path.find('?'));
  if (p == "/v1.41/version") return {engineAntwort(200, kVersion)};
  if (p == "/v1.41/containers/json") return {engineAntwort(200, kListe)};
  if (p == "/v1.41/containers/c1/json" || p == "/v1.41/containers/c2/json") return {engineAntwort(200, kDetail)};
  if (method == "POST" && p == "/v1.41/containers/c1/start") {
    return {laeuft.exchange(true) ? "HTTP/1.1 304 Not Modified\r\n\r\n" : "HTTP/1.1 204 No Content\r\n\r\n"};
  }
  if (method == "POST" && p == "/v1.41/containers/c1/stop") {
    return {engineAntwort(409, R"({"message":"container c1 is marked for removal"})", "Conflict")};
  }
  if (p == "/v1.41/containers/c1/logs") {
    std::string frames = logRahmen(1, "2026-12-16T04:00:01.000000000Z hello\n") +
                         logRahmen(2, "2026-12-16T04:00:02.000000000Z warn\n");
    char size[16];
    std::snprintf(size, sizeof size, "%zx", frames.size());
    std::string kopf = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    bool follow = path.find("follow=1") != std::string::npos;
    return {kopf + size + "\r\n" + frames + "\r\n" + (follow ? "" : "0\r\n\r\n"), follow};
  }
  return {engineAntwort(404, R"({"message":"page not found"})", "Not Found")};
}

TEST(WindowsDockerPipe, ModuleReportsInventoryAndActsOverThePipe) {
  std::atomic<bool> laeuft{false};
  EnginePipe pipe(pipeName(), [&](const std::string& m, const std::string& p) { return engine(m, p, laeuft); });
  ASSERT_TRUE(pipe.ok());
  auto modul = New(Optionen{.pfade = {pipe.name()}});
  core::Context ctx;

  auto inv = modul->HandleCommand(ctx, {"docker_inventory_now", ""});
  ASSERT_TRUE(inv) << inv.error().text();
  const auto& host = (*inv)["host"];
  EXPECT_EQ(host["runtime"], "docker");
  EXPECT_EQ(host["engineVersion"], "20.10.24");
  EXPECT_EQ(host["socketPath"], pipe.name());
  EXPECT_EQ(host["containersTotal"], 2);
  ASSERT_EQ((*inv)["containers"].size(), 2u);
  const auto& web = (*inv)["containers"][1];  // sorted by compose project, then name
  EXPECT_EQ(web["name"], "web");
  EXPECT_EQ(web["restartCount"], 2);
  EXPECT_EQ(web["restartPolicy"], "always");

  ASSERT_TRUE(modul->Configure(ctx, core::json{{"actionsEnabled", true}}));
  struct Fall {
    const char* action;
    int status;  // 0: refused
  };
  for (const auto& f : {Fall{"start", 204}, Fall{"start", 304}, Fall{"stop", 0}}) {
    SCOPED_TRACE(std::string(f.action) + " " + std::to_string(f.status));
    auto r = modul->HandleCommand(ctx, {"docker_action", core::json{{"containerId", "c1"}, {"action", f.action}}.dump()});
    if (f.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), HasSubstr("Engine antwortet 409 auf stop: container c1 is marked for removal"));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)["engineStatus"], f.status);
    }
  }

  auto logs = modul->HandleCommand(ctx, {"docker_logs", R"({"containerId":"c1","tail":10})"});
  ASSERT_TRUE(logs) << logs.error().text();
  ASSERT_EQ((*logs)["lines"].size(), 2u) << logs->dump();
  EXPECT_EQ((*logs)["lines"][0]["m"], "hello");
  EXPECT_EQ((*logs)["lines"][1]["s"], "err");
  EXPECT_EQ((*logs)["lines"][1]["t"], "2026-12-16T04:00:02.000000000Z");
  EXPECT_THAT(pipe.anfragen(), testing::Contains("GET /v1.41/containers/c1/logs?stderr=1&stdout=1&tail=10&timestamps=1"));
  (void)modul->Stop(ctx);
}

TEST(WindowsDockerPipe, FollowedLogEndsWithItsContext) {
  std::atomic<bool> laeuft{false};
  EnginePipe pipe(pipeName(), [&](const std::string& m, const std::string& p) { return engine(m, p, laeuft); });
  Engine e(pipe.name());
  core::Context ctx = core::with_cancel(core::Context());
  std::promise<void> erstes;
  std::string empfangen;
  auto lauf = std::async(std::launch::async, [&] {
    return e.stream(ctx, "/containers/c1/logs?follow=1&stdout=1", [&](std::string_view chunk) {
      if (empfangen.empty()) erstes.set_value();
      empfangen += chunk;
      return true;
    });
  });
  erstes.get_future().wait();
  EXPECT_EQ(pipe.offene(), 1);
  ctx.cancel();
  auto st = lauf.get();
  EXPECT_FALSE(st);
  EXPECT_THAT(empfangen, HasSubstr("hello"));
  // Our end is closed: the engine's thread sees the client leave.
  for (int i = 0; i < 200 && pipe.offene() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pipe.offene(), 0);
}

TEST(WindowsDockerPipe, FailuresGiveTheirReasonCodes) {
  Engine fehlt("\\\\.\\pipe\\tlx-docker-test-nobody-" + std::to_string(::GetCurrentProcessId()));
  auto v = fehlt.Version(core::Context());
  ASSERT_FALSE(v);
  EXPECT_EQ(grundAusFehler(v.error()), kSocketFehlt) << v.error().text();

  // An engine that takes the request and never answers.
  EnginePipe stumm(pipeName(), [](const std::string&, const std::string&) { return EnginePipe::Antwort{"", true}; });
  Engine e(stumm.name());
  auto st = e.get(core::Context(), 200ms, "/version", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(grundAusFehler(st.error()), kZeitueberschreitung) << st.error().text();

  // A path outside the pipe namespace is declined before anything is opened.
  auto erzeugt = StandardErzeuger()("C:\\windows\\temp\\docker.sock");
  ASSERT_TRUE(std::holds_alternative<std::string>(erzeugt));
  EXPECT_EQ(std::get<std::string>(erzeugt), kSocketFehlt);
}

}  // namespace
}  // namespace tlx::modules::docker

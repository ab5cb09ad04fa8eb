#pragma once
// Shared by the Docker load tools: a real engine isolated under a temporary directory (the
// tests' helper), the loopback platform, and the agent binary with its Docker module pointed at
// that engine through the platform's "configure" command.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "agent_sandbox.h"
#include "core/json.h"
#include "devplatform/platform_server.h"
#include "support/container_engine.h"
#include "support/platform_inbox.h"

namespace tlx::bench {

// The tools' command line: <agent-binary> [docker|podman] [n1] [n2], each number in its range;
// what is left out keeps the value it had. False for anything else.
struct DockerArgs {
  std::string binary, kind = "docker";
  long n1 = 0, n2 = 0;
};
inline bool ParseDockerArgs(int argc, char** argv, long lo1, long hi1, long lo2, long hi2, DockerArgs& a) {
  auto number = [](const char* s, long lo, long hi, long& out) {
    auto [p, ec] = std::from_chars(s, s + std::strlen(s), out);
    return ec == std::errc() && *p == '\0' && out >= lo && out <= hi;
  };
  if (argc < 2 || argc > 5) return false;
  a.binary = argv[1];
  if (argc > 2) a.kind = argv[2];
  return (a.kind == "docker" || a.kind == "podman") && (argc <= 3 || number(argv[3], lo1, hi1, a.n1)) &&
         (argc <= 4 || number(argv[4], lo2, hi2, a.n2));
}

class DockerRig {
 public:
  static constexpr auto kConnectLimit = std::chrono::seconds(20);
  static constexpr auto kStopGrace = std::chrono::seconds(15);

  ~DockerRig() {
    // The agent goes before the engine, so that its sessions end on its own terms.
    if (agent_) agent_->Stop(kStopGrace);
    inbox_.reset();
    if (server_) server_->Stop();
    agent_.reset();
    engine_.reset();
  }

  // kind: "docker" or "podman". False (with the reason on stderr) when it cannot run here.
  bool StartEngine(const std::string& kind) {
    std::string why;
    auto t0 = std::chrono::steady_clock::now();
    engine_ = testsupport::ContainerEngine::Start(kind, why);
    if (!engine_) {
      std::fprintf(stderr, "%s: %s\n", kind.c_str(), why.c_str());
      return false;
    }
    std::printf("%s engine up with the busybox image in %.1f s (socket %s)\n", kind.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), engine_->socket().c_str());
    return true;
  }

  // The platform and the agent; the module gets the engine's socket, actions (logs) allowed and
  // this inventory period.
  bool StartAgent(const std::string& binary, int interval_seconds) {
    server_ = std::make_unique<devplatform::PlatformServer>(
        devplatform::PlatformServerOptions{0, kAgentId, kAgentKey, true});
    if (auto st = server_->Start(); !st) {
      std::fprintf(stderr, "platform: %s\n", st.error().text().c_str());
      return false;
    }
    inbox_ = std::make_unique<testsupport::Inbox>(*server_);
    agent_ = std::make_unique<AgentSandbox>(binary, server_->url(), "info");
    if (!agent_->error().empty()) {
      std::fprintf(stderr, "agent directory: %s\n", agent_->error().c_str());
      return false;
    }
    if (!SpawnAndConnect(*agent_, *server_, kConnectLimit, kStopGrace)) return false;
    return Configure(core::ojson{
        {"socketPath", engine_->socket()}, {"actionsEnabled", true}, {"intervalSeconds", interval_seconds}});
  }

  bool Configure(const core::ojson& config) {
    std::string id = "cfg" + std::to_string(++seq_);
    core::ojson frame{{"type", "command"},
                      {"commandId", id},
                      {"command", "configure"},
                      {"payload", {{"module", "docker"}, {"config", config}}}};
    if (server_->SendToAgent(core::dump(frame)) != 1) return false;
    auto r = inbox_->result(id, std::chrono::seconds(15));
    if (!r || !(*r)["data"].value("success", false)) {
      std::fprintf(stderr, "configure failed: %s\n%s", r ? core::dump(*r).c_str() : "no result",
                   agent_->diagnostics().c_str());
      return false;
    }
    return true;
  }

  // An execute of the docker module; the result's data, or nothing when no result came in time.
  std::optional<core::ojson> Exec(const std::string& name, const core::ojson& params, std::chrono::milliseconds limit) {
    std::string id = "x" + std::to_string(++seq_);
    core::ojson cmd{{"name", name}};
    if (!params.is_null()) cmd["params"] = params;
    core::ojson frame{{"type", "command"},
                      {"commandId", id},
                      {"command", "execute"},
                      {"payload", {{"module", "docker"}, {"command", cmd}}}};
    if (server_->SendToAgent(core::dump(frame)) != 1) return std::nullopt;
    auto r = inbox_->result(id, limit);
    if (!r) return std::nullopt;
    return (*r)["data"];
  }

  // For the watchdog: the agent killed, the engine stopped by its PID, no locks.
  void Abandon() {
    if (agent_) agent_->Abandon();
    if (engine_) engine_->Stop();
  }

  testsupport::ContainerEngine& engine() { return *engine_; }
  devplatform::PlatformServer& server() { return *server_; }
  AgentSandbox& agent() { return *agent_; }
  testsupport::Inbox& inbox() { return *inbox_; }

 private:
  std::unique_ptr<testsupport::ContainerEngine> engine_;
  std::unique_ptr<devplatform::PlatformServer> server_;
  std::unique_ptr<testsupport::Inbox> inbox_;
  std::unique_ptr<AgentSandbox> agent_;
  int seq_ = 0;
};

}  // namespace tlx::bench

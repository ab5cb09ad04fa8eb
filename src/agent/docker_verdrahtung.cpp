#include "agent/docker_verdrahtung.h"

#include <atomic>

#include "connection/ws_transport.h"
#include "logger/logger.h"

namespace tlx::agent {

namespace {

// A stream connection of a live log session, on the platform link's WebSocket transport.
class StromVerbindung : public modules::docker::StromVerbindung {
 public:
  explicit StromVerbindung(std::unique_ptr<connection::WsConn> ws) : ws_(std::move(ws)) {}
  core::Status ReadMessage(const core::Context& ctx, std::string& out) override { return ws_->ReadMessage(ctx, out); }
  core::Status WriteMessage(int, std::string_view bytes) override {
    return ws_->WriteText(bytes, frist_.load());
  }
  void SetWriteDeadline(std::chrono::steady_clock::time_point t) override { frist_ = t; }
  void Close() override { ws_->Close(); }
  core::Status Verabschieden(std::chrono::steady_clock::time_point bis) override {
    return ws_->WriteClose(1000, "", bis);
  }

 private:
  std::unique_ptr<connection::WsConn> ws_;
  std::atomic<std::chrono::steady_clock::time_point> frist_{std::chrono::steady_clock::now()};
};

}  // namespace

// Reports go out only while connected; the module resends its state on every connection.
void DockerVerdrahten(modules::docker::DockerModule& docker, const std::shared_ptr<connection::Client>& client,
                      const std::shared_ptr<auth::Authenticator>& authn, const std::string& server_url) {
  std::weak_ptr<connection::Client> weak = client;
  docker.SetSendFunc([weak](const std::string& type, const core::ojson& payload) {
    auto c = weak.lock();
    if (!c || !c->IsConnected()) return;
    if (auto st = c->Send(connection::Message{type, "", "", "", payload}); !st) {
      logger::debug("docker: failed to send report", {{"type", type}, {"error", st.error()}});
    }
  });
  docker.SetStromVerbinder([server = server_url, authn](
                                 const core::Context& ctx, const std::string& session)
                                 -> core::Result<std::unique_ptr<modules::docker::StromVerbindung>> {
    connection::DialOptions opts;
    for (const auto& h : authn->GetHeaders()) opts.headers.push_back(h);
    opts.use_env_proxy = false;
    opts.handshake_timeout = std::chrono::seconds(15);
    connection::HandshakeResponse resp;
    auto ws = connection::Dial(ctx, authn->StreamURL(server, session), opts, &resp);
    if (!ws) {
      if (resp.status != 0) {
        return core::fail(core::wrap(ws.error(), "stream-handshake abgelehnt (" + std::to_string(resp.status) + ")"));
      }
      return core::fail(ws.error());
    }
    return std::make_unique<StromVerbindung>(std::move(*ws));
  });
}

}  // namespace tlx::agent

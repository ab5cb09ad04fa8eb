// libcurl speaks no named pipes: the engine's HTTP goes through the platform's pipe client, one
// connection per request.
#include "modules/docker/engine_transport.h"
#include "platform/engine_endpoint.h"

namespace tlx::modules::docker {

EngineTransport engineTransport(const std::string& pfad) {
  return [pfad](const core::Context& ctx, const core::HttpRequest& req,
                const std::function<bool(long, std::string_view)>& on_body) {
    return platform::EngineAnfrage(ctx, pfad, req, on_body);
  };
}

}  // namespace tlx::modules::docker

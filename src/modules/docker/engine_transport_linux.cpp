/*
 * Builds one HTTP client bound to the socket path and returns a function that sends requests
 * through it; copies of that function share the client and keep it alive.
 */
#include <memory>

#include "modules/docker/engine_transport.h"

namespace tlx::modules::docker {

EngineTransport engineTransport(const std::string& pfad) {
  auto client = std::make_shared<const core::HttpClient>(
      core::HttpClientOptions{.follow_redirects = false, .unix_socket = pfad, .use_env_proxy = false});
  return [client](const core::Context& ctx, const core::HttpRequest& req,
                  const std::function<bool(long, std::string_view)>& on_body) {
    return client->request_stream(ctx, req, on_body);
  };
}

}  // namespace tlx::modules::docker

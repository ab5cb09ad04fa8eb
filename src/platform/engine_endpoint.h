#pragma once
// Where the local container engine listens: a unix socket here, a named pipe on Windows. The
// engine speaks plain HTTP/1.1 on either.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tlx::platform {

// The default endpoints in the order they are tried: Docker's, then Podman's (the user's
// service under $XDG_RUNTIME_DIR, then the system's).
std::vector<std::string> EngineEndpoints();

// Why path cannot be an engine endpoint (not_found: nothing there or not a socket; permission:
// we may not reach it); nullopt when a connect is worth trying.
std::optional<core::Error> PruefeEngineEndpoint(const std::string& path);

#ifdef _WIN32
// libcurl speaks no named pipes: on Windows the engine's HTTP goes through these.

// A connection to the engine's pipe. Every wait ends promptly when its context ends.
class EngineVerbindung {
 public:
  virtual ~EngineVerbindung() = default;
  virtual core::Status Schreiben(const core::Context& ctx, std::string_view daten) = 0;
  // What has arrived, at most max bytes, at least one; empty at the end of the stream.
  virtual core::Result<std::string> Lesen(const core::Context& ctx, size_t max) = 0;
};

// Opens the pipe at path (only names below \\.\pipe\), waiting while all its instances are busy.
core::Result<std::unique_ptr<EngineVerbindung>> EngineVerbinden(const core::Context& ctx, const std::string& path);

// One HTTP/1.1 exchange on a connection of its own, as core::HttpClient::request_stream: the
// reply's body goes to on_body, which stops the transfer by returning false. req.url is a path
// or an http URL whose host is ignored.
core::Result<core::HttpResponse> EngineAnfrage(const core::Context& ctx, const std::string& path,
                                               const core::HttpRequest& req,
                                               const std::function<bool(long status, std::string_view chunk)>& on_body);
// The same over a connection already open.
core::Result<core::HttpResponse> EngineAnfrage(const core::Context& ctx, EngineVerbindung& verbindung,
                                               const core::HttpRequest& req,
                                               const std::function<bool(long status, std::string_view chunk)>& on_body);
#endif

}  // namespace tlx::platform

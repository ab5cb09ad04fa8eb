#pragma once
// How the engine client's HTTP reaches its endpoint; one file per system: libcurl over a unix
// socket, or the named pipe on Windows.
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tlx::modules::docker {

// One exchange: the reply's body goes to on_body (status first), which stops the transfer by
// returning false. Redirects are not followed and no proxy is asked. Safe for concurrent use.
using EngineTransport = std::function<core::Result<core::HttpResponse>(
    const core::Context& ctx, const core::HttpRequest& req,
    const std::function<bool(long status, std::string_view chunk)>& on_body)>;

EngineTransport engineTransport(const std::string& pfad);

}  // namespace tlx::modules::docker

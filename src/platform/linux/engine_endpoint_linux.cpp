#include "platform/engine_endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tlx::platform {

std::vector<std::string> EngineEndpoints() {
  std::vector<std::string> out{"/var/run/docker.sock"};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
    out.push_back(std::string(xdg) + "/podman/podman.sock");
  out.push_back("/run/podman/podman.sock");
  return out;
}

std::optional<core::Error> PruefeEngineEndpoint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::errno_error("stat " + path, errno);
  if (!S_ISSOCK(st.st_mode)) {
    core::Error e("stat " + path + ": not a socket", core::ErrorKind::not_found);
    return e;
  }
  // connect() on a unix socket needs write permission on it.
  if (::access(path.c_str(), W_OK) != 0) return core::errno_error("access " + path, errno);
  return std::nullopt;
}

}  // namespace tlx::platform

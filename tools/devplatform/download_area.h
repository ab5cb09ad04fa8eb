#pragma once
// The platform's download area from a release folder (as scripts/make-release.sh writes it):
// GET /downloads/agent/<file>, the latest-version API, and the "update" command's payload.
#include <optional>
#include <string>

#include "core/error.h"
#include "devplatform/platform_server.h"

namespace tlx::devplatform {

class DownloadArea {
 public:
  explicit DownloadArea(std::string folder) : folder_(std::move(folder)) {}

  // The reply for a request into the area or to the latest-version API; nullopt for other targets.
  // base_url is the platform's own URL.
  std::optional<HttpReply> Handle(const std::string& method, const std::string& target,
                                  const std::string& base_url) const;

  // {"version", "url", "checksum"} for this build's platform, read from the folder's version.json;
  // base_url is the platform's own URL.
  core::Result<std::string> UpdatePayload(const std::string& base_url) const;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace tlx::devplatform

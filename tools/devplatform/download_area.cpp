#include "devplatform/download_area.h"

#include <sys/utsname.h>

#include "core/file.h"
#include "core/json.h"

namespace tlx::devplatform {

namespace {

constexpr std::string_view kArea = "/downloads/agent/";
constexpr std::string_view kLatest = "/api/v1/agents/latest-version";

std::string plattform() {
  struct utsname u {};
  ::uname(&u);
  std::string m = u.machine;
  return std::string("linux-") + (m == "aarch64" ? "arm64" : "amd64");
}

// One plain file name: no folder, no "..", nothing hidden.
bool dateiName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

struct Release {
  std::string version, builtAt, commit, file, digest;
};

core::Result<Release> lesen(const std::string& folder) {
  auto text = core::read_file(core::join_path(folder, "version.json"));
  if (!text) return core::fail(core::wrap(text.error(), "version.json"));
  auto j = core::parse_json(*text);
  if (!j || !j->is_object()) return core::fail("version.json is no JSON object");
  Release r;
  r.version = j->value("version", "");
  r.builtAt = j->value("builtAt", "");
  r.commit = j->value("commit", "");
  r.file = "telvarinox-agent-" + plattform();
  if (j->contains("checksums") && (*j)["checksums"].is_object())
    r.digest = (*j)["checksums"].value(plattform(), "");
  if (r.version.empty() || r.digest.empty()) return core::fail("version.json names no " + plattform() + " release");
  return r;
}

}  // namespace

std::optional<HttpReply> DownloadArea::Handle(const std::string& method, const std::string& target,
                                              const std::string& base_url) const {
  std::string path = target.substr(0, target.find('?'));
  if (path == kLatest) {
    auto r = lesen(folder_);
    if (!r) return HttpReply{404, {{"Content-Type", "application/json"}}, "{\"error\":\"no release\"}"};
    core::ojson a{{"version", r->version},        {"builtAt", r->builtAt},
                  {"commit", r->commit},          {"platform", plattform()},
                  {"url", base_url + std::string(kArea) + r->file}, {"sha256", r->digest}};
    return HttpReply{200, {{"Content-Type", "application/json"}}, core::dump(a)};
  }
  if (!path.starts_with(kArea)) return std::nullopt;
  if (method != "GET") return HttpReply{405, {}, ""};
  std::string name = path.substr(kArea.size());
  if (!dateiName(name)) return HttpReply{404, {}, "not found\n"};
  auto body = core::read_file(core::join_path(folder_, name));
  if (!body) return HttpReply{404, {}, "not found\n"};
  return HttpReply{200, {{"Content-Type", "application/octet-stream"}}, std::move(*body)};
}

core::Result<std::string> DownloadArea::UpdatePayload(const std::string& base_url) const {
  auto r = lesen(folder_);
  if (!r) return core::fail(r.error());
  return core::dump(core::ojson{
      {"version", r->version}, {"url", base_url + std::string(kArea) + r->file}, {"checksum", r->digest}});
}

}  // namespace tlx::devplatform

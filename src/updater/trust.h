#pragma once
// What may be installed: the download area of the configured server, the release manifest
// signed with a built-in Ed25519 key, the no-downgrade rule and the digests it names.
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace tlx::updater {

// Fixed at build time (TLX_RELEASE_KEYS, TLX_SIGNER_ORG). Without keys every update is refused.
const std::vector<std::string>& releaseKeys();
const std::string& expectedSignerOrg();

// The signed release manifest, version.json.
struct Freigabe {
  std::string Produkt{};
  std::string Version{};
  std::string Commit{};
  std::string BuiltAt{};
  std::map<std::string, std::string> Checksums{};
};

inline constexpr std::string_view kProdukt = "telvarinox-agent";
inline constexpr size_t kManifestLimit = 1048576;
inline constexpr size_t kSignatureLimit = 1024;

// "linux"/"windows" and "amd64"/"arm64" of this build; the manifest keys derive from them.
std::string_view hostOS();
std::string_view hostArch();
// "linux-amd64", or "tray-linux-amd64" for the tray executable.
std::string plattformSchluessel(bool tray);

std::string normalizedScheme(std::string_view scheme);

// Reads text fields of a JSON object from outside: absent or null keeps the field, any other
// type is an error that names the key.
core::Status readStringFields(const core::json& obj,
                              std::initializer_list<std::pair<const char*, std::string*>> fields);

// The download area of the configured server: "https://h/base/downloads/agent/".
core::Result<std::string> downloadBasis(std::string_view server_url);
core::Status validateServerOrigin(std::string_view server_url, std::string_view url);
core::Status validateDownloadURL(std::string_view server_url, std::string_view url);
// A redirect policy: at most four redirects, each target passing check.
std::function<core::Status(const core::RedirectHop&)> redirectGuard(
    std::function<core::Status(std::string_view url)> check);

core::Status pruefeFreigabeSignatur(std::string_view manifest, std::string_view signature,
                                    const std::vector<std::string>& keys = releaseKeys());
// Verifies the signature over the bytes as served, then parses and checks the manifest.
core::Result<Freigabe> freigabeLesen(std::string_view manifest, std::string_view signature,
                                     const std::vector<std::string>& keys = releaseKeys());
// running_build_date: the running build's BuildDate.
core::Status nichtAelterAlsLaufend(const Freigabe& f, std::string_view running_build_date);

// The manifest's digests for what a command or API answer named (empty: named none).
struct FreigabeDigests {
  std::string agent;
  std::string tray;  // empty when the tray is not wanted or the manifest names no tray file
};
core::Result<FreigabeDigests> freigabeAbgleichen(const Freigabe& f, std::string_view version,
                                                 std::string_view checksum, std::string_view tray_checksum,
                                                 bool tray_wanted, std::string_view running_build_date);

// SHA-256 of the file against an expected digest ("sha256:" prefix and upper case allowed).
core::Status verifySHA256(const std::string& path, std::string_view expected);

// The HTTP side of the trust layer, on the configured server.
class Freigabequelle {
 public:
  Freigabequelle(std::string server_url, std::string running_build_date,
                 std::vector<std::string> keys = releaseKeys());

  const std::string& serverURL() const { return server_url_; }
  const core::HttpClient& httpClient() const { return http_; }
  const core::HttpClient& downloadClient() const { return download_; }

  // A small file from the download area, at most limit bytes.
  core::Result<std::string> kleinHolen(const core::Context& ctx, const std::string& url, size_t limit) const;
  core::Result<Freigabe> freigabeHolen(const core::Context& ctx) const;
  core::Result<FreigabeDigests> freigabeFuer(const core::Context& ctx, std::string_view version,
                                             std::string_view checksum, std::string_view tray_checksum,
                                             bool tray_wanted) const;

 private:
  std::string server_url_;
  std::string running_build_date_;
  std::vector<std::string> keys_;
  core::HttpClient http_;
  core::HttpClient download_;
};

}  // namespace tlx::updater

#include "updater/trust.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <memory>

#include "core/json.h"
#include "core/quote.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "platform/sysinfo.h"
#include "logger/logger.h"
#include "updater/dateien.h"

namespace tlx::updater {

using core::Error;
using core::fail;
using core::quote;

namespace {

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

core::Result<boost::urls::url> parseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(Error(parsed.error().message()));
  return boost::urls::url(*parsed);
}

// The configured server URL, or an error that names it.
core::Result<boost::urls::url> parseServer(std::string_view server_url, std::string_view suffix) {
  auto u = parseURL(trimTrailingSlashes(core::trim(server_url)));
  if (!u || u->host_address().empty()) {
    return fail("konfigurierte server-url " + quote(server_url) + " ist unbrauchbar" + std::string(suffix));
  }
  return u;
}

std::string normalizedHost(const boost::urls::url& u) {
  std::string port(u.port());
  if (port.empty()) {
    std::string scheme = core::to_lower(u.scheme());
    if (scheme == "ws" || scheme == "http") port = "80";
    if (scheme == "wss" || scheme == "https") port = "443";
  }
  return core::to_lower(u.host_address()) + ":" + port;
}

// Percent-decodes one path segment; nullopt for a bad escape.
std::optional<std::string> decodeSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string stripSha256Prefix(std::string_view digest) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return std::string(digest);
}

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool verifyEd25519(std::string_view key, std::string_view sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace

std::string_view hostOS() { return platform::HostOS(); }
std::string_view hostArch() { return platform::HostArch(); }

std::string plattformSchluessel(bool tray) {
  std::string key = std::string(hostOS()) + "-" + std::string(hostArch());
  return tray ? "tray-" + key : key;
}

core::Status readStringFields(const core::json& obj,
                              std::initializer_list<std::pair<const char*, std::string*>> fields) {
  if (!obj.is_object()) return fail("kein JSON-Objekt");
  for (auto [key, field] : fields) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string(key) + " ist kein Text");
    *field = it->get<std::string>();
  }
  return {};
}

std::string normalizedScheme(std::string_view scheme) {
  std::string s = core::to_lower(scheme);
  if (s == "ws") return "http";
  if (s == "wss") return "https";
  return s;
}

core::Result<std::string> downloadBasis(std::string_view server_url) {
  auto u = parseServer(server_url, "");
  if (!u) return fail(u.error());
  u->set_scheme(normalizedScheme(u->scheme()));
  std::string path(trimTrailingSlashes(u->encoded_path()));
  u->set_encoded_path(path + "/downloads/agent/");
  u->remove_fragment();
  return std::string(u->buffer());
}

core::Status validateServerOrigin(std::string_view server_url, std::string_view url) {
  std::string_view text = core::trim(url);
  if (text.empty()) return fail("leere download-url");
  auto u = parseURL(text);
  if (!u) return fail(wrap(u.error(), "download-url nicht parsebar"));
  auto server = parseServer(server_url, " — update abgelehnt");
  if (!server) return fail(server.error());
  if (u->has_userinfo()) return fail("download-url mit userinfo (user:pass@host) nicht erlaubt");

  std::string scheme = normalizedScheme(u->scheme());
  std::string server_scheme = normalizedScheme(server->scheme());
  if (scheme == "http" && server_scheme == "http") {
    logger::warn(
        "updater: download ueber http zugelassen, weil der konfigurierte Server selbst http nutzt (lokale "
        "Installation)",
        {{"host", std::string(server->encoded_host_and_port())}});
  } else if (scheme != "https") {
    return fail("download-url-schema " + quote(u->scheme()) + " nicht erlaubt (https erforderlich; konfigurierter server nutzt " +
                quote(server->scheme()) + ")");
  }
  if (normalizedHost(*u) != normalizedHost(*server)) {
    return fail("download-host " + quote(u->encoded_host_and_port()) + " entspricht nicht dem konfigurierten server-host " +
                quote(server->encoded_host_and_port()) + " — update abgelehnt");
  }
  return {};
}

core::Status validateDownloadURL(std::string_view server_url, std::string_view url) {
  if (auto st = validateServerOrigin(server_url, url); !st) return st;
  auto u = parseURL(core::trim(url));
  if (!u) return fail(wrap(u.error(), "download-url nicht parsebar"));
  std::string path(u->path());
  auto refused = [&] {
    return fail("download-pfad " + quote(path) +
                " liegt nicht im Download-Bereich /downloads/agent/ des Servers — update abgelehnt");
  };

  // Segments are decoded one by one: an encoded slash is no separator to the server, so a
  // segment holding one would let the decoded path claim a place the server never serves.
  std::vector<std::string> segments;
  for (const auto& raw : core::split(u->encoded_path(), "/")) {
    auto seg = decodeSegment(raw);
    if (!seg || seg->find_first_of("/\\") != std::string::npos) return refused();
    if (seg->empty() || *seg == ".") continue;
    if (*seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(std::move(*seg));
  }
  for (size_t i = 0; i + 2 < segments.size(); ++i) {
    if (segments[i] == "downloads" && segments[i + 1] == "agent") return {};
  }
  return refused();
}

std::function<core::Status(const core::RedirectHop&)> redirectGuard(
    std::function<core::Status(std::string_view url)> check) {
  return [check = std::move(check)](const core::RedirectHop& hop) -> core::Status {
    // Before redirect n, n requests have been made: at most four redirects are followed.
    if (hop.hop >= 5) return fail("zu viele redirects (" + std::to_string(hop.hop) + ")");
    if (auto st = check(hop.to_url); !st) return fail(wrap(st.error(), "redirect-ziel abgelehnt"));
    return {};
  };
}

core::Status pruefeFreigabeSignatur(std::string_view manifest, std::string_view signature,
                                    const std::vector<std::string>& keys) {
  auto sig = core::base64_decode(core::trim(signature));
  if (!sig || sig->size() != 64) return fail("version.json.sig ist keine ed25519-Signatur");
  bool any_key = false;
  for (const auto& entry : keys) {
    auto key = core::base64_decode(entry);
    if (!key || key->size() != 32) continue;
    any_key = true;
    if (verifyEd25519(*key, *sig, manifest)) return {};
  }
  if (!any_key) {
    return fail("dieser Build enthaelt keinen Release-Schluessel (TLX_RELEASE_KEYS) — Updates sind abgeschaltet");
  }
  return fail("Signatur von version.json ungueltig -- die Freigabe stammt nicht vom Release-Schluessel von dravik");
}

core::Result<Freigabe> freigabeLesen(std::string_view manifest, std::string_view signature,
                                     const std::vector<std::string>& keys) {
  if (auto st = pruefeFreigabeSignatur(manifest, signature, keys); !st) return fail(st.error());
  auto doc = core::parse_json(manifest);
  if (!doc) return fail(wrap(doc.error(), "version.json unlesbar"));
  Freigabe f;
  auto fields = readStringFields(
      *doc, {{"produkt", &f.Produkt}, {"version", &f.Version}, {"commit", &f.Commit}, {"builtAt", &f.BuiltAt}});
  if (!fields) return fail(wrap(fields.error(), "version.json unlesbar"));
  if (auto it = doc->find("checksums"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return fail(wrap(Error("checksums ist kein Objekt"), "version.json unlesbar"));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return fail(wrap(Error("checksums." + k + " ist kein Text"), "version.json unlesbar"));
      f.Checksums[k] = v.get<std::string>();
    }
  }
  if (f.Produkt != kProdukt) {
    return fail("signiertes Manifest ist keine Agent-Freigabe (produkt " + quote(f.Produkt) + " statt " +
                quote(kProdukt) + ")");
  }
  if (f.Version.empty() || f.Checksums.empty()) return fail("Freigabe ohne Version oder Pruefsummen");
  // An unreadable build time would switch the no-downgrade rule off.
  if (!f.BuiltAt.empty() && !core::parse_rfc3339(f.BuiltAt)) {
    return fail("version.json: builtAt " + quote(f.BuiltAt) + " ist keine RFC-3339-Zeit");
  }
  return f;
}

core::Status nichtAelterAlsLaufend(const Freigabe& f, std::string_view running_build_date) {
  if (f.BuiltAt.empty() || running_build_date.empty() || running_build_date == "unknown") return {};
  auto built = core::parse_rfc3339(f.BuiltAt);
  auto running = core::parse_rfc3339(running_build_date);
  if (built && running && *built < *running) {
    return fail("signierte Freigabe (" + f.Version + ", gebaut " + f.BuiltAt +
                ") ist aelter als der laufende Agent (gebaut " + std::string(running_build_date) +
                ") -- kein Rueckschritt");
  }
  return {};
}

core::Result<FreigabeDigests> freigabeAbgleichen(const Freigabe& f, std::string_view version,
                                                 std::string_view checksum, std::string_view tray_checksum,
                                                 bool tray_wanted, std::string_view running_build_date) {
  if (!version.empty() && version != f.Version) {
    return fail("Update nennt Version " + quote(version) + ", die signierte Freigabe " + quote(f.Version));
  }
  if (auto st = nichtAelterAlsLaufend(f, running_build_date); !st) return fail(st.error());
  FreigabeDigests d;
  auto lookup = [&](bool tray) {
    auto it = f.Checksums.find(plattformSchluessel(tray));
    return it == f.Checksums.end() ? std::string() : core::to_lower(it->second);
  };
  d.agent = lookup(false);
  if (d.agent.empty()) {
    return fail("signierte Freigabe nennt kein Programm fuer " + std::string(hostOS()) + "-" +
                std::string(hostArch()));
  }
  if (!isSha256Hex(stripSha256Prefix(d.agent))) {
    return fail("signierte Freigabe: Pruefsumme fuer " + plattformSchluessel(false) + " ist kein SHA-256-Wert");
  }
  if (!checksum.empty() && core::to_lower(checksum) != d.agent) {
    return fail("Pruefsumme aus Befehl/API weicht von der signierten Freigabe ab");
  }
  if (tray_wanted) {
    d.tray = lookup(true);
    if (!d.tray.empty() && !tray_checksum.empty() && core::to_lower(tray_checksum) != d.tray) {
      return fail("Pruefsumme der Tray-Datei aus Befehl/API weicht von der signierten Freigabe ab");
    }
  }
  return d;
}

core::Status verifySHA256(const std::string& path, std::string_view expected) {
  if (expected.empty()) return fail("kein expected checksum");
  std::string want = core::to_lower(stripSha256Prefix(expected));
  auto file = lesendOeffnen(path);
  if (!file) return fail(file.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail("sha256 nicht verfuegbar");
  std::vector<char> buf(1 << 20);
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), file->get())) > 0) EVP_DigestUpdate(md.get(), buf.data(), n);
  if (ferror(file->get())) return fail(core::errno_error("read " + path, errno));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string got = core::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
  if (got != want) return fail("checksum mismatch: expected=" + want + " got=" + got);
  return {};
}

Freigabequelle::Freigabequelle(std::string server_url, std::string running_build_date, std::vector<std::string> keys)
    : server_url_(std::move(server_url)),
      running_build_date_(std::move(running_build_date)),
      keys_(std::move(keys)),
      http_({.timeout = std::chrono::seconds(60),
             .redirect_policy = redirectGuard([s = server_url_](std::string_view u) { return validateServerOrigin(s, u); }),
             .max_body = 1 << 20}),
      download_({.timeout = std::chrono::seconds(600),
                 .redirect_policy =
                     redirectGuard([s = server_url_](std::string_view u) { return validateDownloadURL(s, u); })}) {}

core::Result<std::string> Freigabequelle::kleinHolen(const core::Context& ctx, const std::string& url,
                                                     size_t limit) const {
  if (auto st = validateDownloadURL(server_url_, url); !st) return fail(st.error());
  auto sub = core::with_timeout(ctx, std::chrono::seconds(60));
  std::string body;
  bool too_big = false;
  core::HttpRequest req;
  req.url = url;
  auto res = download_.request_stream(sub, req, [&](long st, std::string_view chunk) {
    if (st != 200) return false;
    body.append(chunk.substr(0, limit + 1 - body.size()));
    too_big = body.size() > limit;
    return !too_big;
  });
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(url + ": http " + std::to_string(res->status));
  if (too_big) return fail(url + ": groesser als " + std::to_string(limit) + " Byte");
  return body;
}

core::Result<Freigabe> Freigabequelle::freigabeHolen(const core::Context& ctx) const {
  auto base = downloadBasis(server_url_);
  if (!base) return fail(base.error());
  auto manifest = kleinHolen(ctx, *base + "version.json", kManifestLimit);
  if (!manifest) return fail(manifest.error());
  auto sig = kleinHolen(ctx, *base + "version.json.sig", kSignatureLimit);
  if (!sig) return fail(wrap(sig.error(), "keine Signatur zur Freigabe (Release unsigniert?)"));
  return freigabeLesen(*manifest, *sig, keys_);
}

core::Result<FreigabeDigests> Freigabequelle::freigabeFuer(const core::Context& ctx, std::string_view version,
                                                           std::string_view checksum, std::string_view tray_checksum,
                                                           bool tray_wanted) const {
  auto f = freigabeHolen(ctx);
  if (!f) return fail(wrap(f.error(), "signierte Freigabe"));
  return freigabeAbgleichen(*f, version, checksum, tray_checksum, tray_wanted, running_build_date_);
}

}  // namespace tlx::updater

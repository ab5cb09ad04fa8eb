#include "agent/registration.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <ostream>

#include "auth/auth.h"
#include "beendeschutz/schutz.h"
#include "config/dotenv.h"
#include "core/env.h"
#include "core/file.h"
#include "core/http.h"
#include "core/json.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "secrets/secrets.h"
#include "version/version.h"

namespace tlx::agent {

namespace {

core::Result<std::string> generate_master_key() {
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) return core::fail("random source failed");
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string host_arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

std::string host_os() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string string_field(const core::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

core::Result<RegistrationResponse> ParseRegistrationResponse(long status, std::string_view body) {
  if (status != 201) {
    std::string reason;
    if (auto j = core::parse_json(body); j && j->is_object()) reason = string_field(*j, "error");
    if (reason.empty()) reason = body;
    return core::fail("server: " + reason);
  }
  auto j = core::parse_json(body);
  if (!j) return core::fail(core::wrap(j.error(), "antwort konnte nicht gelesen werden"));
  if (!j->is_object()) return core::fail("antwort konnte nicht gelesen werden: not a JSON object");
  for (const char* key : {"agentId", "apiKey", "serverUrl", "exitPasswordHash"}) {
    if (auto it = j->find(key); it != j->end() && !it->is_null() && !it->is_string())
      return core::fail(std::string("antwort konnte nicht gelesen werden: ") + key + " is not a string");
  }
  RegistrationResponse r;
  r.AgentID = string_field(*j, "agentId");
  r.APIKey = string_field(*j, "apiKey");
  r.ServerURL = string_field(*j, "serverUrl");
  r.ExitPasswordHash = string_field(*j, "exitPasswordHash");
  return r;
}

core::Result<std::string> EnvTemplate(const std::string& server_url) {
  auto url_zeile = config::EnvZeile("AGENT_SERVER_URL", server_url);
  if (!url_zeile) return core::fail(url_zeile.error());
  return "# telvarinox Agent Configuration\n"
         "# AGENT_ID + AGENT_API_KEY sind in credentials.dat (DPAPI-encrypted, machine-bound).\n" +
         *url_zeile +
         "\n"
         "# Modules (comma-separated)\n"
         "AGENT_MODULES_ENABLED=monitoring\n"
         "\n"
         "# Fund AG-02 (2026-07-31): auf true setzen, damit der Agent execute-Befehle\n"
         "# fuer JEDES nicht aktivierte Modul ablehnt. Default false \xE2\x80\x94 dann werden nur\n"
         "# Module hart geblockt, die eine explizite Aktivierung verlangen (cirunner,\n"
         "# beliebige Shell-Ausfuehrung); fuer alle anderen gibt es nur eine Warnung.\n"
         "# AGENT_STRICT_MODULE_ACTIVATION=false\n"
         "\n"
         "# Logging\n"
         "AGENT_LOG_LEVEL=debug\n";
}

core::Status RegisterByCode(const core::Context& ctx, config::Config& cfg, const std::string& agent_dir,
                            const std::string& code, const RegistrationEnv& env) {
  // The code is spent by the request: a URL that the link could never use is refused first.
  if (auto st = auth::PruefeServerURL(cfg.Server.URL); !st) return st;
  std::string hostname = env.hostname ? env.hostname() : std::string();
  auto master = generate_master_key();
  if (!master) return core::fail(core::wrap(master.error(), "master key generation"));

  std::string machine_id;
  if (env.machine_id) {
    auto id = env.machine_id();
    if (id) {
      machine_id = *id;
    } else if (core::is(id.error(), core::ErrorKind::permission)) {
      // Registered without the identifier that the service will send, the platform would
      // see two machines: refuse before the one-time code is spent.
      return core::fail(core::wrap(id.error(), "Registrierung braucht Root-Rechte"));
    } else {
      env.err << "Warnung: Machine-ID konnte nicht ermittelt werden (" << id.error().text()
              << ") \xE2\x80\x94 Server vergibt Fallback-ID\n";
    }
  }

  // Everything the store needs is checked before the one-time code is spent: after a
  // successful request there is no second chance to keep the API key.
  std::string store = core::join_path(agent_dir, "credentials.dat");
  if (auto st = secrets::CheckSavable(store); !st) {
    return core::fail(core::wrap(st.error(), "credentials.dat konnte nicht geschrieben werden (" + store + ")"));
  }
  std::string env_path = core::join_path(agent_dir, ".env");

  core::json req;  // sorted keys
  req["agentVersion"] = version::Version;
  req["arch"] = host_arch();
  req["code"] = std::string(core::trim(code));
  req["hostname"] = hostname;
  req["machineId"] = machine_id;
  req["masterKey"] = *master;
  req["os"] = host_os();
  std::string body = core::dump(req);
  OPENSSL_cleanse(master->data(), master->size());

  core::HttpClientOptions opts;
  opts.max_body = 1 << 20;
  opts.timeout = env.zeitlimit;
  core::HttpClient client(opts);
  auto resp = client.request(ctx, {"POST", cfg.Server.URL + "/api/v1/agents/register-by-code",
                                   {{"Content-Type", "application/json"}}, body});
  OPENSSL_cleanse(body.data(), body.size());
  if (!resp) {
    core::Error e = resp.error();
    if (core::is(e, core::ErrorKind::timeout)) {
      e = core::wrap(e, "keine Antwort innerhalb von " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(env.zeitlimit).count()) +
                            " s");
    }
    return core::fail(core::wrap(e, "verbindung zum Server fehlgeschlagen"));
  }

  auto answer = ParseRegistrationResponse(resp->status, resp->body);
  if (!answer) return core::fail(answer.error());
  std::string agent_id = std::move(answer->AgentID);
  std::string api_key = std::move(answer->APIKey);
  std::string hash = std::move(answer->ExitPasswordHash);
  std::string server_url = std::move(answer->ServerURL);
  if (server_url.empty()) server_url = cfg.Server.URL;
  // Nothing is kept of an answer whose server URL the link cannot use or .env cannot hold (a
  // line break in it would write settings of the server's choosing).
  auto env_text = EnvTemplate(server_url);
  if (auto st = auth::PruefeServerURL(server_url); !st || !env_text) {
    core::Error e = st ? env_text.error() : st.error();
    return core::fail(core::wrap(e, "antwort des Servers unbrauchbar, nichts gespeichert -- neuen Code anfordern"));
  }

  if (auto st = core::write_file_atomic(env_path, *env_text, 0644); !st) {
    return core::fail(core::wrap(st.error(), ".env konnte nicht geschrieben werden (" + env_path + ")"));
  }
  if (!hash.empty() && !beendeschutz::IstHash(hash)) {
    env.err << "Warnung: Server lieferte keinen gueltigen Passwort-Hash -- Beendeschutz greift erst nach dem ersten "
               "Verbinden.\n";
    hash.clear();
  }
  if (auto st = secrets::Save(store, agent_id, api_key, hash); !st) {
    return core::fail(core::wrap(st.error(), "credentials.dat konnte nicht geschrieben werden (" + store + ")"));
  }
  if (auto st = secrets::SaveTrayInfo(core::join_path(agent_dir, "tray-info.json"), {agent_id, server_url, 0, {}, {}});
      !st) {
    logger::warn("tray-info.json konnte nicht geschrieben werden", {{"error", st.error()}});
  }

  cfg.Server.URL = server_url;
  cfg.Server.AgentID = agent_id;
  cfg.Server.APIKey = api_key;
  core::set_env("AGENT_SERVER_URL", server_url);

  env.out << "\n=== Registrierung erfolgreich! ===\n"
          << "   Agent-ID:  " << agent_id << "\n"
          << "   Server:    " << server_url << "\n";
  if (!hash.empty()) env.out << "   Beenden:   nur mit Agent-Passwort (steht im Tresor der Plattform, Ordner 'Agenten')\n";
  env.out << "\nAgent wird gestartet...\n\n";
  return {};
}

}  // namespace tlx::agent

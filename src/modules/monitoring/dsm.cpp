#include "modules/monitoring/dsm.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "core/file.h"
#include "core/strings.h"
#include "logger/logger.h"
#include "modules/monitoring/checks.h"

namespace tlx::modules::monitoring {

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t kMaxReply = 1'048'576;
constexpr size_t kMaxPinFile = 1 << 20;
constexpr const char* kSession = "telvarinox";
constexpr auto kLogoutLimit = std::chrono::seconds(5);

// The values of these query fields never leave the agent.
bool secret_field(std::string_view key) {
  auto k = core::to_lower(key);
  return k == "passwd" || k == "password" || k == "sid" || k == "_sid" || k == "account";
}

std::string shown_url(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  bool first = true;
  for (auto& pair : core::split(url.substr(q + 1), "&")) {
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    if (eq != std::string::npos && secret_field(pair.substr(0, eq)) && eq + 1 < pair.size())
      out += pair.substr(0, eq + 1) + "***redacted***";
    else
      out += pair;
  }
  return out;
}

// A reply of at most kMaxReply bytes; the rest is not read.
core::Result<core::HttpResponse> fetch(const core::Context& ctx, const core::HttpClient& client,
                                       const core::HttpRequest& req) {
  std::string body;
  auto resp = client.request_stream(ctx, req, [&](std::string_view chunk) {
    body.append(chunk.substr(0, kMaxReply - body.size()));
    return body.size() < kMaxReply;
  });
  if (!resp) return core::fail(redactHTTPError(resp.error()));
  resp->body = std::move(body);
  return resp;
}

std::string api_url(const std::string& base, const char* query, const std::string& sid) {
  return base + "/webapi/entry.cgi?" + query + "&_sid=" + core::form_encode({{"", sid}}).substr(1);
}

core::ojson get_data(const core::Context& ctx, const core::HttpClient& client, const std::string& base,
                     const char* query, const std::string& sid) {
  auto resp = fetch(ctx, client, {"GET", api_url(base, query, sid), {}, {}});
  return resp ? dsmData(resp->body) : core::ojson();
}

std::string text_of(const core::ojson& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<double> number_of(const core::ojson& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

const core::ojson& member(const core::ojson& obj, const char* key) {
  static const core::ojson none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it != obj.end() ? *it : none;
}

std::string slashless(std::string s) {
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

bool mentions_update(const std::string& status) { return core::to_lower(status).find("update") != std::string::npos; }

// Logs in, runs body with the session id, and logs out whatever happened in between.
template <class F>
auto with_login(const core::Context& ctx, const core::HttpClient& client, const ServiceCheck& c, F body)
    -> core::Result<decltype(body(std::string()))> {
  const std::string base = dsmBaseURL(c);
  auto sid = dsmLogin(ctx, client, base, c.DsmUsername, c.DsmPassword, kSession);
  if (!sid) return core::fail(core::wrap(sid.error(), "E-AP-21015: DSM login failed"));
  struct Logout {
    const core::HttpClient& client;
    const std::string& base;
    std::string& sid;
    ~Logout() {
      dsmLogout(client, base, kSession);
      core::wipe(sid);
    }
  } logout{client, base, *sid};
  return body(*sid);
}

}  // namespace

void to_json(core::ojson& j, const DSMPackageInfo& p) {
  j = core::ojson::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["version"] = p.Version;
  j["status"] = p.Status;
}

void to_json(core::ojson& j, const DSMFullInfo& i) {
  j = core::ojson::object();
  j["version"] = i.Version;
  j["uptime"] = i.Uptime;
  j["updateAvailable"] = i.UpdateAvailable;
  if (!i.UpdateVersion.empty()) j["updateVersion"] = i.UpdateVersion;
  j["packageUpdates"] = i.PackageUpdates;
  j["packages"] = i.Packages ? core::ojson(*i.Packages) : core::ojson();
}

std::string dsmBaseURL(const ServiceCheck& c) {
  const int port = c.Port != 0 ? c.Port : (c.DsmUseHttps ? 5001 : 5000);
  return std::string(c.DsmUseHttps ? "https" : "http") + "://" + hostPort(c.Host, port);
}

std::optional<bool> dsmVerifyCertFromValue(const char* value) {
  if (value == nullptr) return std::nullopt;
  auto v = core::to_lower(core::trim(value));
  if (v == "1" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "false") return false;
  return std::nullopt;
}

bool dsmVerifyCert(const ServiceCheck& c, const DsmEnv& env) {
  if (c.DsmVerifyCert) return *c.DsmVerifyCert;
  if (env.verify_default) return *env.verify_default;
  static const std::optional<bool> from_env = dsmVerifyCertFromValue(std::getenv("AGENT_DSM_VERIFY_CERT"));
  return from_env.value_or(false);
}

DsmPins::DsmPins(std::string path) : path_(std::move(path)) {}

core::Status DsmPins::loadLocked() const {
  if (loaded_) return broken_ ? core::Status(core::fail(*broken_)) : core::Status();
  loaded_ = true;
  if (path_.empty()) return {};
  auto text = core::read_file(path_, kMaxPinFile);
  if (!text && core::is(text.error(), core::ErrorKind::not_found)) return {};
  auto bad = [&](const core::Error& why) -> core::Status {
    broken_ = core::Error::with_detail(
        "E-AP-21014: gemerkte DSM-Zertifikate (" + path_ +
            ") nicht lesbar \xE2\x80\x94 Anmeldung ohne Zertifikatspruefung abgelehnt: " + why.text(),
        DsmCertificateRefused{});
    logger::error("dsm: gemerkte TLS-Zertifikate nicht lesbar \xE2\x80\x94 HTTPS-Geraete ohne Zertifikatspruefung "
                  "werden abgelehnt",
                  {{"pfad", path_}, {"error", why}});
    return core::fail(*broken_);
  };
  if (!text) return bad(text.error());
  auto j = core::parse_ojson(*text);
  if (!j) return bad(j.error());
  if (!j->is_object()) return bad(core::Error("not a JSON object"));
  for (const auto& [device, pin] : j->items()) {
    if (!pin.is_string() || pin.get_ref<const std::string&>().size() != 64)
      return bad(core::Error("entry " + device + " is not a SHA-256 digest"));
    pins_[device] = pin.get<std::string>();
  }
  return {};
}

core::Status DsmPins::accept(const std::string& device, const std::string& der_sha256) {
  std::unique_lock lk(mu_);
  if (auto st = loadLocked(); !st) return st;
  if (der_sha256.empty()) return core::fail(core::Error::with_detail("E-AP-21014: kein TLS-Zertifikat von " + device, DsmCertificateRefused{}));
  if (auto it = pins_.find(device); it != pins_.end()) {
    if (core::constant_time_equal(it->second, der_sha256)) return {};
    const std::string known = it->second;
    lk.unlock();
    logger::warn("dsm: TLS-Zertifikat eines Geraets hat sich geaendert \xE2\x80\x94 Anmeldung nicht gesendet",
                 {{"host", device}, {"bekannt", known}, {"vorgelegt", der_sha256}});
    const std::string where = path_.empty() ? std::string("der Zertifikatsliste des Agents") : path_;
    return core::fail(core::Error::with_detail(
        "E-AP-21014: TLS-Zertifikat von " + device + " hat sich geaendert \xE2\x80\x94 Anmeldung nicht gesendet "
            "(bekannt: SHA-256 " + known + ", vorgelegt: SHA-256 " + der_sha256 +
            "). Ist das neue Zertifikat echt, den Eintrag in " + where + " entfernen oder dsmVerifyCert einschalten.",
        DsmCertificateRefused{}));
  }
  pins_[device] = der_sha256;
  core::Status saved;
  if (!path_.empty()) {
    core::ojson out = core::ojson::object();
    for (const auto& [k, v] : pins_) out[k] = v;
    saved = core::write_file_atomic(path_, core::dump(out), 0600);
  }
  lk.unlock();
  logger::info("dsm: TLS-Zertifikat eines Geraets gemerkt (erste Verbindung)", {{"host", device}, {"sha256", der_sha256}});
  // Held in memory all the same: this run stays protected.
  if (!saved) logger::warn("dsm: gemerktes TLS-Zertifikat nicht gespeichert", {{"pfad", path_}, {"error", saved.error()}});
  return {};
}

std::optional<std::string> DsmPins::pinned(const std::string& device) const {
  std::lock_guard lk(mu_);
  if (!loadLocked()) return std::nullopt;
  auto it = pins_.find(device);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

std::string dsmPinKey(const ServiceCheck& c) {
  return hostPort(core::to_lower(c.Host), c.Port != 0 ? c.Port : (c.DsmUseHttps ? 5001 : 5000));
}

core::HttpClient dsmHTTPClient(std::chrono::seconds limit, const ServiceCheck& c, const DsmEnv& env) {
  const bool verify = dsmVerifyCert(c, env);
  std::function<core::Status(const core::PeerCertificate&)> pin;
  if (c.DsmUseHttps && !verify && env.pins) {
    pin = [pins = env.pins, key = dsmPinKey(c)](const core::PeerCertificate& pc) {
      return pins->accept(key, pc.der_sha256);
    };
  }
  if (c.DsmUseHttps && !verify && !env.pins) {
    static std::mutex mu;
    static std::set<std::string> warned;
    std::unique_lock lk(mu);
    if (warned.insert(c.Host).second) {
      lk.unlock();
      logger::warn(
          "dsm: TLS-Zertifikat wird NICHT geprueft (selbstsignierte DSM-Zertifikate sind der Normalfall). Umstellbar "
          "pro Geraet ueber dsmVerifyCert oder anlagenweit ueber AGENT_DSM_VERIFY_CERT=true.",
          {{"host", c.Host}, {"geraet", c.Name}});
    }
  }
  return core::HttpClient({.timeout = limit.count() > 0 ? limit : std::chrono::seconds(20),
                           .verify_tls = verify,
                           .use_env_proxy = false,
                           .user_agent = "telvarinox-agent/1.0 monitoring",
                           .ca_file = env.ca_file,
                           .accept_certificate = std::move(pin)});
}

core::Error redactHTTPError(const core::Error& err) {
  const std::string& t = err.text();
  auto sp = t.find(' ');
  if (sp == std::string::npos) return err;
  auto end = t.find(' ', sp + 1);
  std::string url = t.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  if (url.ends_with(':')) url.pop_back();
  if (url.find("://") == std::string::npos) return err;
  const std::string shown = shown_url(url);
  if (shown == url) return err;
  return core::wrap_as(err, t.substr(0, sp + 1) + shown + t.substr(sp + 1 + url.size()));
}

core::ojson dsmData(std::string_view body) {
  auto j = core::parse_ojson(body);
  if (!j || !j->is_object()) return core::ojson();
  auto ok = j->find("success");
  if (ok == j->end() || !ok->is_boolean() || !ok->get<bool>()) return core::ojson();
  const auto& data = member(*j, "data");
  return data.is_object() ? data : core::ojson::object();
}

bool dsmSaysMethodUnsupported(std::string_view body) {
  // Only the device's own word sends the password into a query string: a refusal without a
  // code, or a reply that is not the API's, is a refusal.
  auto j = core::parse_ojson(body);
  if (!j || !j->is_object()) return false;
  const auto& code = member(member(*j, "error"), "code");
  if (!code.is_number_integer()) return false;
  auto c = code.get<int64_t>();
  return c >= 101 && c <= 104;
}

core::Result<std::string> dsmLogin(const core::Context& ctx, const core::HttpClient& client, const std::string& base,
                                   const std::string& account, const std::string& password,
                                   const std::string& session) {
  std::string form = core::form_encode({{"api", "SYNO.API.Auth"},
                                        {"version", "3"},
                                        {"method", "login"},
                                        {"account", account},
                                        {"passwd", password},
                                        {"session", session},
                                        {"format", "sid"}});
  struct Wipe {
    std::string& s;
    ~Wipe() { core::wipe(s); }
  } wipe_form{form};
  auto unreachable = [](const core::Error& e) {
    return core::fail(core::Error::with_detail("E-AP-21013: DSM nicht erreichbar: " + e.text(), DsmUnreachable{}));
  };
  auto sid_of = [](const std::string& body) -> std::optional<std::string> {
    auto data = dsmData(body);
    auto sid = text_of(data, "sid");
    if (sid.empty()) return std::nullopt;
    return sid;
  };
  const std::string url = base + "/webapi/auth.cgi";
  auto resp = fetch(ctx, client, {"POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, form});
  // A device whose certificate is not the one it had is not "unreachable": it is refused.
  if (!resp) {
    if (const auto* refused = core::as<core::TlsCertificateRefused>(resp.error())) return core::fail(refused->reason);
    return unreachable(resp.error());
  }
  if (resp->status == 200) {
    if (auto sid = sid_of(resp->body)) return *sid;
    if (!dsmSaysMethodUnsupported(resp->body)) return core::fail("DSM login abgelehnt");
  } else if (resp->status != 404 && resp->status != 405) {
    return core::fail("DSM login: HTTP " + std::to_string(resp->status));
  }
  static std::once_flag warned;
  std::call_once(warned, [&] {
    logger::warn(
        "dsm: Anmeldung per POST wird von diesem DSM nicht angenommen \xE2\x80\x94 Rueckfall auf den alten Weg mit "
        "Anmeldedaten im Query-String. Das Passwort steht damit weiterhin im Zugriffsprotokoll des NAS (Fund H19).",
        {{"host", base}, {"httpStatus", static_cast<int64_t>(resp->status)}});
  });
  std::string get_url = url + "?" + form;
  struct WipeUrl {
    std::string& s;
    ~WipeUrl() { core::wipe(s); }
  } wipe_url{get_url};
  auto again = fetch(ctx, client, {"GET", get_url, {}, {}});
  if (!again) return unreachable(again.error());
  if (auto sid = sid_of(again->body)) return *sid;
  return core::fail("DSM login abgelehnt");
}

void dsmLogout(const core::HttpClient& client, const std::string& base, const std::string& session) {
  // Also after the operation's context ended, so with a short limit of its own: a device that
  // stalls must not hold its caller (a stopping module) for the client's whole limit.
  (void)fetch(core::with_timeout(core::Context::background(), kLogoutLimit), client,
              {"GET",
               base + "/webapi/auth.cgi?api=SYNO.API.Auth&version=1&method=logout&session=" +
                   core::form_encode({{"", session}}).substr(1),
               {},
               {}});
}

std::optional<double> parseIfaceFloat(const core::ojson& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  auto s = core::trim(v.get_ref<const std::string&>());
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Decimal text only: no hexadecimal, infinity or NaN.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::vector<DeviceMetricPoint> dsmMetricPoints(int64_t device, double ms, const DsmReplies& r) {
  std::vector<DeviceMetricPoint> out;
  auto add = [&](std::string name, double v, const char* unit) {
    out.push_back({device, "dsm", std::move(name), v, unit});
  };
  add("response_ms", ms, "ms");
  if (auto load = number_of(member(r.info, "cpu"), "cpu_load"); load && *load > 0) add("cpu_load_percent", *load, "%");
  double temp = number_of(r.info, "sys_temp").value_or(0);
  if (temp == 0) temp = number_of(r.info, "sys_tempc").value_or(0);
  if (temp >= 1) add("temperature_celsius", temp, "C");
  if (r.util.is_object()) {
    const auto& cpu = member(r.util, "cpu");
    add("cpu_user_percent", number_of(cpu, "user_load").value_or(0), "%");
    add("cpu_system_percent", number_of(cpu, "system_load").value_or(0), "%");
    add("memory_usage_percent", number_of(member(r.util, "memory"), "real_usage").value_or(0), "%");
    const auto& net = member(r.util, "network");
    if (net.is_array()) {
      for (const auto& n : net) {
        auto dev = text_of(n, "device");
        if (dev.empty()) continue;
        dev = slashless(dev);
        add("net." + dev + ".rx_bps", number_of(n, "rx").value_or(0), "B/s");
        add("net." + dev + ".tx_bps", number_of(n, "tx").value_or(0), "B/s");
      }
    }
  }
  if (const auto& vols = member(r.volumes, "volumes"); vols.is_array()) {
    for (const auto& v : vols) {
      const std::string id = slashless(text_of(v, "id"));
      const std::string status = text_of(v, "status");
      add("vol." + id + ".status", status == "degraded" ? 1 : status == "crashed" ? 2 : 0, "");
      auto total = parseIfaceFloat(member(v, "size_total_byte"));
      auto used = parseIfaceFloat(member(v, "size_used_byte"));
      if (total && used && *total != 0) {
        add("vol." + id + ".used_bytes", *used, "B");
        add("vol." + id + ".total_bytes", *total, "B");
        add("vol." + id + ".used_percent", *used / *total * 100.0, "%");
      }
    }
  }
  if (const auto& disks = member(r.disks, "disks"); disks.is_array()) {
    for (const auto& d : disks) {
      const std::string id = slashless(text_of(d, "id"));
      const std::string status = text_of(d, "status");
      add("disk." + id + ".health", status == "warning" ? 1 : (status == "failed" || status == "error") ? 2 : 0, "");
      add("disk." + id + ".temperature", number_of(d, "temp").value_or(0), "C");
      if (auto bad = number_of(d, "bad_sector_num"); bad && *bad > 0) add("disk." + id + ".bad_sectors", *bad, "");
    }
  }
  if (r.update.is_object()) {
    const auto& avail = member(member(r.update, "update"), "available");
    add("dsm_update_available", avail.is_boolean() && avail.get<bool>() ? 1 : 0, "");
  }
  if (r.packages.is_object()) {
    int n = 0;
    if (const auto& pkgs = member(r.packages, "packages"); pkgs.is_array())
      for (const auto& p : pkgs) n += mentions_update(text_of(p, "status")) ? 1 : 0;
    add("package_updates_count", n, "");
  }
  return out;
}

DeviceCheckOutcome checkSynologyDSM(const core::Context& ctx, const ServiceCheck& c, const DsmEnv& env,
                                    const core::Clock& clock) {
  auto result = [&](const char* status, std::string message, double ms) {
    return ServiceCheckResult{c.Name, "synology_dsm", status, std::move(message), ms, clock.now()};
  };
  OpenSSLThreadState release_tls_state;
  auto client = dsmHTTPClient(std::chrono::seconds(c.Timeout > 0 ? c.Timeout : 15), c, env);
  const std::string base = dsmBaseURL(c);
  const auto start = steady::now();
  auto sid = dsmLogin(ctx, client, base, c.DsmUsername, c.DsmPassword, kSession);
  if (!sid) {
    if (core::is<DsmCertificateRefused>(sid.error())) return {result("critical", sid.error().text(), 0), {}};
    if (core::is<DsmUnreachable>(sid.error()))
      return {result("critical", "E-AP-21013: reach dsm: " + sid.error().text(), 0), {}};
    return {result("critical", "E-AP-21012: dsm login failed: " + sid.error().text(), 0), {}};
  }
  struct Logout {
    const core::HttpClient& client;
    const std::string& base;
    std::string& sid;
    ~Logout() {
      dsmLogout(client, base, kSession);
      core::wipe(sid);
    }
  } logout{client, base, *sid};

  auto info = fetch(ctx, client, {"GET", api_url(base, "api=SYNO.Core.System&version=1&method=info", *sid), {}, {}});
  if (!info) return {result("warning", "dsm login ok but info failed", 0), {}};
  const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
  DsmReplies r;
  r.info = dsmData(info->body);
  if (!r.info.is_object()) return {result("warning", "dsm info decode failed", ms), {}};
  r.util = get_data(ctx, client, base, "api=SYNO.Core.System.Utilization&version=1&method=get", *sid);
  r.volumes = get_data(ctx, client, base, "api=SYNO.Core.Storage.Volume&version=1&method=list", *sid);
  r.disks = get_data(ctx, client, base, "api=SYNO.Core.Storage.Disk&version=1&method=list", *sid);
  r.update = get_data(ctx, client, base, "api=SYNO.Core.SynoUpdate&version=1&method=check", *sid);
  r.packages = get_data(ctx, client, base, "api=SYNO.Package.Manager&version=2&method=list", *sid);

  std::string msg = formatf("Synology DSM %s (%.0fms)", text_of(r.info, "version").c_str(), ms);
  const auto& upd = member(r.update, "update");
  const auto& avail = member(upd, "available");
  if (avail.is_boolean() && avail.get<bool>() && !text_of(upd, "version").empty())
    msg += " \xE2\x80\x94 Update verfuegbar: " + text_of(upd, "version");
  return {result("ok", std::move(msg), ms), dsmMetricPoints(c.DeviceId, ms, r)};
}

core::Result<DSMFullInfo> GetDsmInfo(const core::Context& ctx, const ServiceCheck& c, const DsmEnv& env) {
  OpenSSLThreadState release_tls_state;
  auto client = dsmHTTPClient(std::chrono::seconds(20), c, env);
  const std::string base = dsmBaseURL(c);
  return with_login(ctx, client, c, [&](const std::string& sid) {
    DSMFullInfo out;
    auto info = get_data(ctx, client, base, "api=SYNO.Core.System&version=1&method=info", sid);
    if (info.is_object()) {
      out.Version = text_of(info, "version");
      out.Uptime = text_of(info, "up_time");
    }
    auto update = get_data(ctx, client, base, "api=SYNO.Core.SynoUpdate&version=1&method=check", sid);
    if (update.is_object()) {
      const auto& u = member(update, "update");
      const auto& avail = member(u, "available");
      out.UpdateAvailable = avail.is_boolean() && avail.get<bool>();
      out.UpdateVersion = text_of(u, "version");
    }
    auto pkgs = get_data(ctx, client, base, "api=SYNO.Package.Manager&version=2&method=list", sid);
    if (pkgs.is_object()) {
      std::vector<DSMPackageInfo> list;
      if (const auto& arr = member(pkgs, "packages"); arr.is_array()) {
        for (const auto& p : arr) {
          list.push_back({text_of(p, "id"), text_of(p, "name"), text_of(p, "version"), text_of(p, "status")});
          out.PackageUpdates += mentions_update(list.back().Status) ? 1 : 0;
        }
      }
      if (!list.empty()) out.Packages = std::move(list);
    }
    return out;
  });
}

core::Result<std::string> TriggerDSMUpdate(const core::Context& ctx, const ServiceCheck& c, const DsmEnv& env) {
  OpenSSLThreadState release_tls_state;
  auto client = dsmHTTPClient(std::chrono::seconds(20), c, env);
  const std::string base = dsmBaseURL(c);
  auto r = with_login(ctx, client, c, [&](const std::string& sid) -> core::Result<std::string> {
    auto resp = fetch(ctx, client, {"GET", api_url(base, "api=SYNO.Core.SynoUpdate&version=1&method=start", sid), {}, {}});
    if (!resp) return core::fail(core::wrap(resp.error(), "E-AP-21017: trigger update failed"));
    return std::string("DSM Update angestossen");
  });
  if (!r) return core::fail(r.error());
  return *r;
}

}  // namespace tlx::modules::monitoring

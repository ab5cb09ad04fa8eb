#include <sstream>

#include "beendeschutz/anfrage.h"
#include "beendeschutz/loopback.h"
#include "core/http.h"
#include "core/json.h"
#include "core/strings.h"
#include "logger/logger.h"

namespace tlx::beendeschutz {

namespace {
std::string bis_text(const core::MaybeTime& t) { return t ? core::rfc3339_nano_local(*t) : core::kZeroTimeText; }

// Reads the first JSON value of the text, as a streaming decoder does; what follows is ignored.
core::Result<core::json> first_value(std::string_view text) {
  std::istringstream in{std::string(text)};
  core::json j;
  try {
    in >> j;
  } catch (const core::json::exception& e) {
    return core::fail(e.what());
  }
  return j;
}

core::Result<std::string> string_field(const core::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::fail(std::string(key) + " is not a string");
  return it->get<std::string>();
}
}  // namespace

std::string EncodeAntwort(const Antwort& a) {
  core::ojson j;
  j["ok"] = a.Ok;
  if (!a.Fehler.empty()) j["fehler"] = a.Fehler;
  j["freigabeBis"] = bis_text(a.FreigabeBis);
  j["hatPasswort"] = a.HatPasswort;
  return core::dump(j);
}

core::Result<Antwort> DecodeAntwort(std::string_view text) {
  auto j = first_value(text);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail("reply is not a JSON object");
  Antwort a;
  try {
    if (auto it = j->find("ok"); it != j->end() && !it->is_null()) a.Ok = it->get<bool>();
    if (auto it = j->find("hatPasswort"); it != j->end() && !it->is_null()) a.HatPasswort = it->get<bool>();
    auto fehler = string_field(*j, "fehler");
    if (!fehler) return core::fail(fehler.error());
    a.Fehler = *fehler;
    auto bis = string_field(*j, "freigabeBis");
    if (!bis) return core::fail(bis.error());
    if (!bis->empty() && !core::is_zero_time_text(*bis)) {
      a.FreigabeBis = core::parse_rfc3339(*bis);
      if (!a.FreigabeBis) return core::fail("freigabeBis is not an RFC 3339 time");
    }
  } catch (const core::json::exception& e) {
    return core::fail(e.what());
  }
  return a;
}

core::Result<Anfrage> DecodeAnfrage(std::string_view body) {
  if (body.size() > kMaxAnfrage) body = body.substr(0, kMaxAnfrage);
  auto j = first_value(body);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail("anfrage is not a JSON object");
  auto pw = string_field(*j, "passwort");
  if (!pw) return core::fail(pw.error());
  auto zweck = string_field(*j, "zweck");
  if (!zweck) return core::fail(zweck.error());
  return Anfrage{std::move(*pw), std::move(*zweck)};
}

std::pair<int, Antwort> Bearbeiten(Schutz& schutz, std::string_view body) {
  auto anfrage = DecodeAnfrage(body);
  if (!anfrage) return {400, Antwort{false, "anfrage nicht lesbar", std::nullopt, false}};
  const std::string& pw = anfrage->Passwort;
  const std::string& zweck = anfrage->Zweck;

  std::string z = core::to_lower(zweck);
  core::Status st;
  if (z == "beenden") {
    st = schutz.StoppAnfordern(pw);
  } else if (z == "pruefen") {
    st = schutz.Pruefen(pw);
  } else {
    auto r = schutz.Freigeben(pw, kFreigabeDauer);
    if (!r) st = core::fail(r.error());
  }
  if (!st) {
    logger::warn("beendeschutz: Freigabe abgelehnt", {{"zweck", zweck}, {"grund", st.error().text()}});
    int code = core::is<InputLocked>(st.error()) ? 429 : 401;
    return {code, Antwort{false, st.error().text(), std::nullopt, schutz.HatPasswort()}};
  }
  auto bis = schutz.FreigabeBis();
  logger::info("beendeschutz: Freigabe erteilt", {{"zweck", zweck}, {"bis", bis_text(bis)}});
  return {200, Antwort{true, "", bis, true}};
}

std::pair<Antwort, core::Status> Anfragen(const core::Context& ctx, int port, const std::string& passwort,
                                          const std::string& zweck) {
  if (port <= 0) {
    return {Antwort{}, core::fail("Dienst nicht erreichbar (kein Freigabe-Port in tray-info.json -- laeuft der Dienst?)")};
  }
  core::ojson req;
  req["passwort"] = passwort;
  req["zweck"] = zweck;
  core::HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  opts.use_env_proxy = false;  // loopback never goes through a proxy
  opts.follow_redirects = false;
  opts.max_body = 1 << 20;
  core::HttpClient client(opts);
  auto resp = client.request(ctx, {"POST", "http://127.0.0.1:" + std::to_string(port) + "/freigabe",
                                   {{"Content-Type", "application/json"}}, core::dump(req)});
  if (!resp) return {Antwort{}, core::fail(core::wrap(resp.error(), "Dienst nicht erreichbar"))};
  auto a = DecodeAntwort(resp->body);
  if (!a) return {Antwort{}, core::fail(core::wrap(a.error(), "antwort nicht lesbar"))};
  if (a->Ok) return {*a, {}};
  if (a->Fehler.empty()) a->Fehler = std::to_string(resp->status) + " " + std::string(core::http_status_text(resp->status));
  return {*a, core::fail(a->Fehler)};
}

}  // namespace tlx::beendeschutz

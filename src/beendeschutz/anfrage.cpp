
#include "beendeschutz/anfrage.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "beendeschutz/loopback.h"
#include "core/digest.h"
#include "core/http.h"
#include "core/json.h"
#include "core/strings.h"
#include "logger/logger.h"

namespace tlx::beendeschutz {

namespace {
std::string bis_text(const core::MaybeTime& t) { return t ? core::rfc3339_nano_local(*t) : core::kZeroTimeText; }

// Reads the first JSON value of the text, as a streaming decoder does; what follows is ignored.
core::Result<core::json> first_value(std::string_view text) { return core::parse_json_first(text); }

// Distinct texts under the one key: a proof never passes for an answer, nor one answer for another.
std::string nachweis_text(std::string_view art, std::string_view challenge) {
  return "telvarinox-freigabe " + std::string(art) + "\n" + std::string(challenge);
}

std::string neue_challenge() {
  unsigned char roh[32];
  if (RAND_bytes(roh, sizeof roh) != 1) return {};
  std::string c = core::hex_lower(std::string_view(reinterpret_cast<const char*>(roh), sizeof roh));
  OPENSSL_cleanse(roh, sizeof roh);
  return c;
}

bool belegt(const std::optional<std::string>& nachweis, const std::string& erwartet) {
  return nachweis && !erwartet.empty() && core::constant_time_equal(*nachweis, erwartet);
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
  if (!a.StoppBereit) j["stoppBereit"] = false;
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
    if (auto it = j->find("stoppBereit"); it != j->end() && !it->is_null()) a.StoppBereit = it->get<bool>();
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

void Ablehnungen::Melden(std::string_view zweck, const std::string& grund) {
  int unterdrueckt = 0;
  {
    std::lock_guard lk(mu_);
    auto jetzt = uhr_.steady();
    if (zuletzt_ && jetzt - *zuletzt_ < std::chrono::seconds(1)) {
      ++unterdrueckt_;
      return;
    }
    zuletzt_ = jetzt;
    unterdrueckt = std::exchange(unterdrueckt_, 0);
  }
  std::vector<logger::Attr> attrs{{"zweck", ZweckFuerLog(zweck)}, {"grund", grund}};
  if (unterdrueckt > 0) attrs.push_back({"unterdrueckt", unterdrueckt});
  logger::warn("beendeschutz: Freigabe abgelehnt", attrs);
}

std::string ZweckFuerLog(std::string_view zweck) {
  constexpr size_t kMax = 32;
  if (zweck.size() <= kMax) return std::string(zweck);
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(zweck[n]) & 0xC0) == 0x80) --n;  // not inside a character
  return std::string(zweck.substr(0, n));
}

bool IstChallenge(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string Nachweis(std::string_view token, std::string_view challenge) {
  return core::hmac_sha256_hex(token, nachweis_text("nachweis", challenge));
}

std::string AntwortNachweis(std::string_view token, std::string_view challenge, int status, std::string_view body) {
  return core::hmac_sha256_hex(token,
                               nachweis_text("antwort", challenge) + "\n" + std::to_string(status) + "\n" + std::string(body));
}

bool IstLoopbackHost(std::string_view host) {
  std::string h = core::to_lower(core::trim(host));
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (h == name) return true;
    if (!std::string_view(h).starts_with(name) || h.size() < name.size() + 2 || h[name.size()] != ':') continue;
    std::string_view port = std::string_view(h).substr(name.size() + 1);
    if (port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::pair<int, Antwort>> Vorpruefen(std::string_view host, bool hat_origin, std::string_view token,
                                                  std::string_view erwartet) {
  if (hat_origin || !IstLoopbackHost(host)) return std::pair{403, Antwort{false, kNichtErlaubt, std::nullopt, false}};
  if (erwartet.empty() || !core::constant_time_equal(token, erwartet)) {
    return std::pair{401, Antwort{false, kNichtAutorisiert, std::nullopt, false}};
  }
  return std::nullopt;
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

Bearbeitet Bearbeiten(Schutz& schutz, std::string_view body, Ablehnungen& ablehnungen) {
  auto anfrage = DecodeAnfrage(body);
  if (!anfrage) return {400, Antwort{false, "anfrage nicht lesbar", std::nullopt, false}, std::nullopt};
  std::string& pw = anfrage->Passwort;
  const std::string& zweck = anfrage->Zweck;

  std::string z = core::to_lower(zweck);
  core::Status st;
  std::optional<uint64_t> abwarten;
  if (z == "beenden") {
    st = schutz.StoppAnfordern(pw);
  } else if (z == "pruefen") {
    st = schutz.Pruefen(pw);
  } else {
    auto r = schutz.Freigeben(pw, kFreigabeDauer);
    if (!r) st = core::fail(r.error());
    else abwarten = schutz.Stand();
  }
  core::wipe(pw);
  if (!st) {
    if (core::is<Beschaeftigt>(st.error())) {
      return {503, Antwort{false, st.error().text(), std::nullopt, schutz.HatPasswort()}, std::nullopt};
    }
    ablehnungen.Melden(zweck, st.error().text());
    int code = core::is<InputLocked>(st.error()) ? 429 : 401;
    return {code, Antwort{false, st.error().text(), std::nullopt, schutz.HatPasswort()}, std::nullopt};
  }
  auto bis = schutz.FreigabeBis();
  logger::info("beendeschutz: Freigabe erteilt", {{"zweck", ZweckFuerLog(zweck)}, {"bis", bis_text(bis)}});
  return {200, Antwort{true, "", bis, true}, abwarten};
}

std::pair<Antwort, core::Status> Anfragen(const core::Context& ctx, int port, const std::string& token,
                                          const std::string& passwort, const std::string& zweck) {
  if (port <= 0) {
    return {Antwort{}, core::fail("Dienst nicht erreichbar (kein Freigabe-Port in tray-info.json -- laeuft der Dienst?)")};
  }
  if (token.empty()) {
    return {Antwort{}, core::fail("Dienst nicht erreichbar (kein Freigabe-Token in tray-info.json -- laeuft der Dienst?)")};
  }
  std::string challenge = neue_challenge();
  if (challenge.empty()) return {Antwort{}, core::fail("Dienst nicht gefragt: keine Zufallszahlen")};
  core::HttpClientOptions opts;
  // Beyond the endpoint's wait for the service manager, so that its answer to that arrives.
  opts.timeout = kUebernahmeFrist + std::chrono::seconds(5);
  opts.use_env_proxy = false;  // loopback never goes through a proxy
  opts.follow_redirects = false;
  opts.max_body = 1 << 20;
  core::HttpClient client(opts);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/freigabe";

  // A port left by a dead service may be anyone's now: nothing secret goes out before the
  // endpoint has shown that it knows this run's token.
  auto probe = client.request(ctx, {"POST", url, {{kChallengeHeader, challenge}}, ""});
  if (!probe) return {Antwort{}, core::fail(core::wrap(probe.error(), "Dienst nicht erreichbar"))};
  if (probe->status != 204 || !belegt(probe->header(kNachweisHeader), Nachweis(token, challenge))) {
    return {Antwort{}, core::fail("Dienst nicht erreichbar (am Freigabe-Port " + std::to_string(port) +
                                  " antwortet nicht der Dienst dieses Agenten -- Passwort nicht gesendet)")};
  }

  core::ojson req;
  req["passwort"] = passwort;
  req["zweck"] = zweck;
  std::string body = core::dump(req);
  core::wipe(req["passwort"].get_ref<std::string&>());
  auto resp = client.request(ctx, {"POST", url,
                                   {{"Content-Type", "application/json"}, {kTokenHeader, token}, {kChallengeHeader, challenge}},
                                   body});
  core::wipe(body);
  if (!resp) return {Antwort{}, core::fail(core::wrap(resp.error(), "Dienst nicht erreichbar"))};
  if (!belegt(resp->header(kNachweisHeader),
              AntwortNachweis(token, challenge, static_cast<int>(resp->status), resp->body))) {
    return {Antwort{}, core::fail("antwort nicht vom Dienst (Nachweis fehlt oder falsch) -- Ergebnis unbekannt")};
  }
  auto a = DecodeAntwort(resp->body);
  if (!a) return {Antwort{}, core::fail(core::wrap(a.error(), "antwort nicht lesbar"))};
  if (a->Ok) return {*a, {}};
  if (a->Fehler.empty()) a->Fehler = std::to_string(resp->status) + " " + std::string(core::http_status_text(resp->status));
  return {*a, core::fail(a->Fehler)};
}

}  // namespace tlx::beendeschutz

#pragma once
// The local release endpoint (HTTP on 127.0.0.1) and its client.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "beendeschutz/schutz.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace tlx::beendeschutz {

inline constexpr size_t kMaxAnfrage = 4096;
// The endpoint's per-run token, published beside the port; a request without it is not looked at.
inline constexpr const char* kTokenHeader = "X-Freigabe-Token";
// The client's fresh random challenge (64 hex digits) and the endpoint's proof: before the token
// or a password goes out, the endpoint shows that it knows the token, and every answer after that
// is bound to the same challenge, so that whoever else listens on the port learns nothing and
// cannot forge an answer.
inline constexpr const char* kChallengeHeader = "X-Freigabe-Challenge";
inline constexpr const char* kNachweisHeader = "X-Freigabe-Nachweis";
inline constexpr const char* kNichtAutorisiert = "anfrage nicht autorisiert";
inline constexpr const char* kNichtErlaubt = "anfrage nicht erlaubt";
// How long a release waits for the service manager to follow the window.
inline constexpr auto kUebernahmeFrist = std::chrono::seconds(10);

struct Anfrage {
  std::string Passwort;  // "passwort"
  std::string Zweck;     // "zweck": "beenden", "pruefen", otherwise the release window
};

struct Antwort {
  bool Ok = false;                // "ok"
  std::string Fehler;             // "fehler", left out when empty
  core::MaybeTime FreigabeBis;    // "freigabeBis", local time with offset; zero time when none
  bool HatPasswort = false;       // "hatPasswort"
  bool StoppBereit = true;        // "stoppBereit", written only when false: the service manager
                                  // did not follow the open window in time
};

std::string EncodeAntwort(const Antwort& a);
core::Result<Antwort> DecodeAntwort(std::string_view text);

// Writes the refusal line at most once a second, with the number of lines left out since the
// last one: refused requests must not flood the log and the platform.
class Ablehnungen {
 public:
  explicit Ablehnungen(const core::Clock& uhr) : uhr_(uhr) {}
  void Melden(std::string_view zweck, const std::string& grund);

 private:
  const core::Clock& uhr_;
  std::mutex mu_;
  std::optional<core::SteadyTime> zuletzt_;
  int unterdrueckt_ = 0;
};

// The purpose as logged: at most 32 bytes, cut at a character boundary.
std::string ZweckFuerLog(std::string_view zweck);

bool IstChallenge(std::string_view text);
// The proof that answers a request without token and body that carries a challenge (status 204).
std::string Nachweis(std::string_view token, std::string_view challenge);
// The proof that comes with every answer to a request with a challenge: over status and body.
std::string AntwortNachweis(std::string_view token, std::string_view challenge, int status, std::string_view body);

// Host is 127.0.0.1, localhost or [::1], each with or without a port.
bool IstLoopbackHost(std::string_view host);

// Checks the request's origin and token before anything else; an answer means refused without
// the Schutz being asked (so that it never counts as a wrong password). A page in a browser
// (Origin, or a foreign Host by DNS rebinding) is answered 403; a missing or wrong token 401.
std::optional<std::pair<int, Antwort>> Vorpruefen(std::string_view host, bool hat_origin, std::string_view token,
                                                  std::string_view erwartet);

struct Bearbeitet {
  int code = 0;
  Antwort antwort;
  // A window was opened: the reply waits until the service manager follows this setting.
  std::optional<uint64_t> abwarten;
};

// The answer to one request body; the HTTP layer only frames it.
Bearbeitet Bearbeiten(Schutz& schutz, std::string_view body, Ablehnungen& ablehnungen);

class Loopback {
 public:
  // Listens on 127.0.0.1 on a port the system chooses. Error: "loopback binden: %w".
  static core::Result<std::unique_ptr<Loopback>> Starten(Schutz& schutz);
  virtual ~Loopback() = default;
  virtual int Port() const = 0;
  // 64 hex digits from the random source, new for every start.
  virtual const std::string& Token() const = 0;
  // Shuts the server down, waiting at most 2 s for requests in progress.
  virtual void Schliessen() = 0;
};

// Asks the endpoint at port for its proof, and only then POSTs the request with token and
// password; an answer without a valid proof is not taken. The reply comes back also with an
// error, when the service answered but refused.
std::pair<Antwort, core::Status> Anfragen(const core::Context& ctx, int port, const std::string& token,
                                          const std::string& passwort, const std::string& zweck);

}  // namespace tlx::beendeschutz

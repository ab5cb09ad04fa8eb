#pragma once
// The local release endpoint (HTTP on 127.0.0.1) and its client.
#include <memory>
#include <string>
#include <utility>

#include "beendeschutz/schutz.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace tlx::beendeschutz {

inline constexpr size_t kMaxAnfrage = 4096;

struct Anfrage {
  std::string Passwort;  // "passwort"
  std::string Zweck;     // "zweck": "beenden", "pruefen", otherwise the release window
};

struct Antwort {
  bool Ok = false;                // "ok"
  std::string Fehler;             // "fehler", left out when empty
  core::MaybeTime FreigabeBis;    // "freigabeBis", local time with offset; zero time when none
  bool HatPasswort = false;       // "hatPasswort"
};

std::string EncodeAntwort(const Antwort& a);
core::Result<Antwort> DecodeAntwort(std::string_view text);

// The answer to one request body (status code and reply); the HTTP layer only frames it.
std::pair<int, Antwort> Bearbeiten(Schutz& schutz, std::string_view body);

class Loopback {
 public:
  // Listens on 127.0.0.1 on a port the system chooses. Error: "loopback binden: %w".
  static core::Result<std::unique_ptr<Loopback>> Starten(Schutz& schutz);
  virtual ~Loopback() = default;
  virtual int Port() const = 0;
  // Shuts the server down, waiting at most 2 s for requests in progress.
  virtual void Schliessen() = 0;
};

// POSTs the request to the endpoint at port. The reply comes back also with an error,
// when the service answered but refused.
std::pair<Antwort, core::Status> Anfragen(const core::Context& ctx, int port, const std::string& passwort,
                                          const std::string& zweck);

}  // namespace tlx::beendeschutz

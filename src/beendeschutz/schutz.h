#pragma once
// Exit protection: the bcrypt hash of the exit password, the release window and the input lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/timefmt.h"
#include "platform/service.h"

namespace tlx::beendeschutz {

inline constexpr auto kFreigabeDauer = std::chrono::minutes(10);
inline constexpr auto kFreigabeNeustart = std::chrono::minutes(2);
inline constexpr int kMaxFehlversuche = 5;
inline constexpr auto kSperrDauer = std::chrono::minutes(15);

inline constexpr const char* kKeinPasswort = "agent hat noch kein Beenden-Passwort";
inline constexpr const char* kFalschesPasswort = "falsches Passwort";
inline constexpr const char* kGesperrt = "zu viele Fehlversuche, Eingabe vorerst gesperrt";
inline constexpr const char* kKeinHash = "kein bcrypt-Hash";
inline constexpr const char* kBeschaeftigt =
    "eine andere Passwortpruefung laeuft gerade -- bitte gleich noch einmal versuchen";
// Each step doubles a check's time; at 13 one takes about half a second on a current server
// core, so that a release stays possible and a check cannot hold the endpoint for long.
inline constexpr int kMaxBcryptKosten = 13;

// Detail of the input-locked error (answered with 429 by the release endpoint).
struct InputLocked : core::ErrorDetail {};
// Detail of the answer given while another check runs: checks never wait for each other.
struct Beschaeftigt : core::ErrorDetail {};

// Accepted hash form: exactly 60 characters, "$2a$", "$2b$" or "$2y$" in front.
bool IstHash(std::string_view text);

// The cost factor of a hash of the accepted form; nullopt when it is not two digits.
std::optional<int> BcryptKosten(std::string_view hash);

// bcrypt comparison in constant time; false for any malformed hash and, without computing, for a
// cost above kMaxBcryptKosten.
bool BcryptPasst(std::string_view password, std::string_view hash);

class Schutz : public platform::Freigabequelle {
 public:
  explicit Schutz(std::string hash, const core::Clock& jetzt = core::system_clock());

  // Also refuses a cost above kMaxBcryptKosten; the old hash stays.
  core::Status HashSetzen(const std::string& hash);
  bool HatPasswort() const;
  core::Status Pruefen(std::string_view password);
  core::Result<core::SysTime> Freigeben(std::string_view password, std::chrono::nanoseconds dauer);
  void FreigabeIntern(std::chrono::nanoseconds dauer);
  bool Freigegeben() const override;
  // The window end while it is open; nullopt (the zero time) otherwise.
  core::MaybeTime FreigabeBis() const;
  core::Status StoppAnfordern(std::string_view password);

  // Called after every change of the window, outside the lock; must not block. Aenderungen() is
  // the service host's alone.
  void SetBeobachter(std::function<void()> fn);

  core::Notifier& StoppAnforderung() override { return stopp_jetzt_; }
  core::Notifier& Aenderungen() override { return aenderung_; }

  // Counts the settings of the window. Once a service host reports through Uebernommen, a release
  // counts as done only when the service manager follows the window of its setting.
  uint64_t Stand() const override;
  void Uebernommen(uint64_t stand) override;
  // True when the service manager follows the window as of stand, or no service host is there.
  bool IstUebernommen(uint64_t stand) const;

  const core::Clock& Uhr() const { return jetzt_; }
  // A comparison is running (tests).
  bool PruefungLaeuft() const;
  // The comparison; tests replace it before the first check.
  std::function<bool(std::string_view password, std::string_view hash)> vergleich = BcryptPasst;

 private:
  // The comparison runs outside mu_, one at a time: a second one meanwhile gets kBeschaeftigt at
  // once, and nothing else waits for it. A match with fenster opens the window in the same step.
  core::Status pruefen(std::string_view password, std::optional<std::chrono::nanoseconds> fenster);

  mutable std::mutex mu_;
  std::string hash_;
  // Ends on the monotonic clock: a step of the wall clock neither stretches nor cuts them.
  std::optional<core::SteadyTime> freigabe_bis_;
  int fehlversuche_ = 0;
  bool pruefung_laeuft_ = false;
  uint64_t hash_stand_ = 0;  // counts the hashes set
  std::optional<core::SteadyTime> gesperrt_bis_;
  uint64_t stand_ = 0;
  std::optional<uint64_t> uebernommen_;
  void beobachter_melden();

  std::mutex beobachter_mu_;
  std::function<void()> beobachter_;
  core::Notifier stopp_jetzt_;
  core::Notifier aenderung_;
  const core::Clock& jetzt_;
};

}  // namespace tlx::beendeschutz

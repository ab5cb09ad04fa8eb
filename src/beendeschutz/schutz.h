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

// Detail of the input-locked error (answered with 429 by the release endpoint).
struct InputLocked : core::ErrorDetail {};

// Accepted hash form: exactly 60 characters, "$2a$", "$2b$" or "$2y$" in front.
bool IstHash(std::string_view text);

// bcrypt comparison in constant time; false for any malformed hash.
bool BcryptPasst(std::string_view password, std::string_view hash);

class Schutz : public platform::Freigabequelle {
 public:
  explicit Schutz(std::string hash, const core::Clock& jetzt = core::system_clock());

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

 private:
  core::Status pruefen_gesperrt(std::string_view password);  // under mu_

  mutable std::mutex mu_;
  std::string hash_;
  // Ends on the monotonic clock: a step of the wall clock neither stretches nor cuts them.
  std::optional<core::SteadyTime> freigabe_bis_;
  int fehlversuche_ = 0;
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

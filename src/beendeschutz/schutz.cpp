#include "beendeschutz/schutz.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "core/strings.h"

namespace tlx::beendeschutz {

bool IstHash(std::string_view text) {
  return text.size() == 60 && (text.starts_with("$2a$") || text.starts_with("$2b$") || text.starts_with("$2y$"));
}

std::optional<int> BcryptKosten(std::string_view hash) {
  if (!IstHash(hash) || hash[6] != '$') return std::nullopt;
  char a = hash[4], b = hash[5];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return (a - '0') * 10 + (b - '0');
}

bool BcryptPasst(std::string_view password, std::string_view hash) {
  auto kosten = BcryptKosten(hash);
  if (!kosten || *kosten > kMaxBcryptKosten) return false;
  // crypt_data is 32 KiB: too big for a task's stack.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  bool ok = out != nullptr && out[0] != '*' && core::constant_time_equal(out, hash);
  core::wipe(pw);
  core::wipe(data.get(), sizeof(crypt_data));  // it holds a copy of the password
  return ok;
}

Schutz::Schutz(std::string hash, const core::Clock& jetzt) : hash_(std::move(hash)), jetzt_(jetzt) {}

namespace {
core::Error zu_teuer(int kosten) {
  return core::Error("bcrypt-Kosten " + std::to_string(kosten) + " zu hoch (hoechstens " +
                     std::to_string(kMaxBcryptKosten) + ", sonst dauert jede Passwortpruefung zu lange)");
}
}  // namespace

core::Status Schutz::HashSetzen(const std::string& hash) {
  auto kosten = BcryptKosten(hash);
  if (!kosten) return core::fail(kKeinHash);
  if (*kosten > kMaxBcryptKosten) return core::fail(zu_teuer(*kosten));
  std::lock_guard lk(mu_);
  hash_ = hash;
  ++hash_stand_;
  return {};
}

bool Schutz::HatPasswort() const {
  std::lock_guard lk(mu_);
  return !hash_.empty();
}

core::Status Schutz::pruefen(std::string_view password, std::optional<std::chrono::nanoseconds> fenster) {
  std::string hash;
  uint64_t stand = 0;
  {
    std::lock_guard lk(mu_);
    auto now = jetzt_.steady();
    if (hash_.empty()) return core::fail(kKeinPasswort);
    if (gesperrt_bis_ && now < *gesperrt_bis_) return core::fail(core::Error::with_detail(kGesperrt, InputLocked{}));
    // A hash stored before costs were bounded: no check could end, and none counts as wrong.
    if (auto k = BcryptKosten(hash_); k && *k > kMaxBcryptKosten) return core::fail(zu_teuer(*k));
    if (pruefung_laeuft_) return core::fail(core::Error::with_detail(kBeschaeftigt, Beschaeftigt{}));
    pruefung_laeuft_ = true;
    hash = hash_;
    stand = hash_stand_;
  }
  bool passt = vergleich(password, hash);
  bool offen = false;
  core::Status st;
  {
    std::lock_guard lk(mu_);
    pruefung_laeuft_ = false;
    auto now = jetzt_.steady();
    if (stand != hash_stand_) {
      // A new password arrived meanwhile: this answer says nothing about it, and does not count.
      st = core::fail(core::Error::with_detail(kBeschaeftigt, Beschaeftigt{}));
    } else if (passt) {
      fehlversuche_ = 0;
      if (fenster) {
        freigabe_bis_ = now + *fenster;
        ++stand_;
        offen = true;
      }
    } else if (++fehlversuche_ < kMaxFehlversuche) {
      st = core::fail(kFalschesPasswort);
    } else {
      gesperrt_bis_ = now + kSperrDauer;
      fehlversuche_ = 0;
      st = core::fail(core::Error::with_detail(kGesperrt, InputLocked{}));
    }
  }
  if (offen) {
    aenderung_.notify();
    beobachter_melden();
  }
  return st;
}

core::Status Schutz::Pruefen(std::string_view password) { return pruefen(password, std::nullopt); }

bool Schutz::PruefungLaeuft() const {
  std::lock_guard lk(mu_);
  return pruefung_laeuft_;
}

core::Result<core::SysTime> Schutz::Freigeben(std::string_view password, std::chrono::nanoseconds dauer) {
  if (auto st = pruefen(password, dauer); !st) return core::fail(st.error());
  return jetzt_.now() + std::chrono::duration_cast<core::SysTime::duration>(dauer);
}

void Schutz::FreigabeIntern(std::chrono::nanoseconds dauer) {
  {
    std::lock_guard lk(mu_);
    freigabe_bis_ = jetzt_.steady() + dauer;
    ++stand_;
  }
  aenderung_.notify();
  beobachter_melden();
}

uint64_t Schutz::Stand() const {
  std::lock_guard lk(mu_);
  return stand_;
}

void Schutz::Uebernommen(uint64_t stand) {
  std::lock_guard lk(mu_);
  if (!uebernommen_ || *uebernommen_ < stand) uebernommen_ = stand;
}

bool Schutz::IstUebernommen(uint64_t stand) const {
  std::lock_guard lk(mu_);
  return !uebernommen_ || *uebernommen_ >= stand;
}

bool Schutz::Freigegeben() const {
  std::lock_guard lk(mu_);
  return freigabe_bis_ && jetzt_.steady() < *freigabe_bis_;
}

void Schutz::SetBeobachter(std::function<void()> fn) {
  std::lock_guard lk(beobachter_mu_);
  beobachter_ = std::move(fn);
}

void Schutz::beobachter_melden() {
  std::function<void()> fn;
  {
    std::lock_guard lk(beobachter_mu_);
    fn = beobachter_;
  }
  if (fn) fn();
}

core::MaybeTime Schutz::FreigabeBis() const {
  std::lock_guard lk(mu_);
  if (!freigabe_bis_) return std::nullopt;
  auto rest = *freigabe_bis_ - jetzt_.steady();
  if (rest <= rest.zero()) return std::nullopt;
  // Only the text shows wall time: now plus what is left.
  return jetzt_.now() + std::chrono::duration_cast<core::SysTime::duration>(rest);
}

core::Status Schutz::StoppAnfordern(std::string_view password) {
  auto r = Freigeben(password, kFreigabeDauer);
  if (!r) return core::fail(r.error());
  stopp_jetzt_.notify();
  return {};
}

}  // namespace tlx::beendeschutz

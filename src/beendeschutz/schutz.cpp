#include "beendeschutz/schutz.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "core/strings.h"

namespace tlx::beendeschutz {

bool IstHash(std::string_view text) {
  return text.size() == 60 && (text.starts_with("$2a$") || text.starts_with("$2b$") || text.starts_with("$2y$"));
}

bool BcryptPasst(std::string_view password, std::string_view hash) {
  if (!IstHash(hash)) return false;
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

core::Status Schutz::HashSetzen(const std::string& hash) {
  if (!IstHash(hash)) return core::fail(kKeinHash);
  std::lock_guard lk(mu_);
  hash_ = hash;
  return {};
}

bool Schutz::HatPasswort() const {
  std::lock_guard lk(mu_);
  return !hash_.empty();
}

core::Status Schutz::pruefen_gesperrt(std::string_view password) {
  auto now = jetzt_.steady();
  if (hash_.empty()) return core::fail(kKeinPasswort);
  if (gesperrt_bis_ && now < *gesperrt_bis_) return core::fail(core::Error::with_detail(kGesperrt, InputLocked{}));
  if (BcryptPasst(password, hash_)) {
    fehlversuche_ = 0;
    return {};
  }
  if (++fehlversuche_ < kMaxFehlversuche) return core::fail(kFalschesPasswort);
  gesperrt_bis_ = now + kSperrDauer;
  fehlversuche_ = 0;
  return core::fail(core::Error::with_detail(kGesperrt, InputLocked{}));
}

core::Status Schutz::Pruefen(std::string_view password) {
  std::lock_guard lk(mu_);
  return pruefen_gesperrt(password);
}

core::Result<core::SysTime> Schutz::Freigeben(std::string_view password, std::chrono::nanoseconds dauer) {
  core::SysTime bis;
  {
    std::lock_guard lk(mu_);
    if (auto st = pruefen_gesperrt(password); !st) return core::fail(st.error());
    freigabe_bis_ = jetzt_.steady() + dauer;
    ++stand_;
    bis = jetzt_.now() + std::chrono::duration_cast<core::SysTime::duration>(dauer);
  }
  aenderung_.notify();
  beobachter_melden();
  return bis;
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

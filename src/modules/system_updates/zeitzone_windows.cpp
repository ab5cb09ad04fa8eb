// Windows has no IANA database of its own: a copy built into the executable (zonendaten.cmake)
// answers exactly as the Linux hosts' tzdata of the same version.
#include <map>
#include <mutex>
#include <string_view>

#include "modules/system_updates/tzif.h"
#include "modules/system_updates/zeitzone.h"
#include "modules/system_updates/zonendaten.h"

namespace tlx::modules::system_updates {

namespace {

class TzifZeitzone : public Zeitzone {
 public:
  explicit TzifZeitzone(TzifZone z) : z_(std::move(z)) {}
  std::chrono::local_seconds lokal(std::chrono::sys_seconds t) const override { return z_.lokal(t); }
  std::chrono::sys_seconds frueheste(std::chrono::local_seconds l) const override { return z_.frueheste(l); }

 private:
  TzifZone z_;
};

}  // namespace

core::Result<const Zeitzone*> zoneFinden(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<TzifZeitzone>, std::less<>> zonen;
  std::lock_guard lk(mu);
  if (auto it = zonen.find(name); it != zonen.end()) return it->second.get();
  for (size_t i = 0; i < zonendaten::kAnzahl; ++i) {
    const auto& e = zonendaten::kEintraege[i];
    if (name != e.name) continue;
    auto z = TzifZone::parse(
        std::string_view(reinterpret_cast<const char*>(zonendaten::kDaten) + e.anfang, e.laenge));
    if (!z) return core::fail(z.error());
    auto& platz = zonen[name];
    platz = std::make_unique<TzifZeitzone>(std::move(*z));
    return platz.get();
  }
  return core::fail(name + " not found in timezone database " + zonendaten::kVersion);
}

}  // namespace tlx::modules::system_updates

#include "platform/instanz.h"

#include <charconv>
#include <thread>

#include "core/file.h"
#include "core/strings.h"

namespace tlx::platform {

namespace {
// A second start may meet the lock of a status query that tests it by taking it for a moment.
constexpr auto kMindestens = std::chrono::milliseconds(1000);
constexpr auto kTakt = std::chrono::milliseconds(100);
}  // namespace

core::Result<std::unique_ptr<Instanzsperre>> InstanzSperren(const std::string& path, std::chrono::milliseconds warten) {
  auto bis = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(warten, kMindestens);
  for (;;) {
    auto r = InstanzSperrenVersuch(path);
    if (r || !core::is<SperreBelegt>(r.error()) || std::chrono::steady_clock::now() >= bis) return r;
    std::this_thread::sleep_for(kTakt);
  }
}

core::Error SperreBelegtFehler(const std::string& path, std::optional<ProzessKennung> halter) {
  std::string text = "in " + core::dir_name(path) + " laeuft bereits ein Agent";
  if (halter) text += " (PID " + std::to_string(halter->pid) + ")";
  SperreBelegt detail;
  detail.halter = halter;
  return core::Error::with_detail(text, detail, core::ErrorKind::already_exists);
}

std::string KennungText(const ProzessKennung& k) { return std::to_string(k.pid) + " " + std::to_string(k.start) + "\n"; }

std::optional<ProzessKennung> KennungLesen(std::string_view text) {
  auto teile = core::split(core::trim(text), " ");
  if (teile.size() != 2) return std::nullopt;
  ProzessKennung k;
  auto [e1, f1] = std::from_chars(teile[0].data(), teile[0].data() + teile[0].size(), k.pid);
  auto [e2, f2] = std::from_chars(teile[1].data(), teile[1].data() + teile[1].size(), k.start);
  if (f1 != std::errc() || f2 != std::errc() || e1 != teile[0].data() + teile[0].size() ||
      e2 != teile[1].data() + teile[1].size() || k.pid <= 0)
    return std::nullopt;
  return k;
}

}  // namespace tlx::platform

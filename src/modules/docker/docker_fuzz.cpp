// What an engine sends: any reply body must decode or fail without a crash, what decodes must
// turn into the module's records, and a log stream must split into the same lines however its
// bytes are cut into reads.
#include <string>
#include <vector>

#include "core/json.h"
#include "modules/docker/demux.h"
#include "modules/docker/engine.h"
#include "modules/docker/inventar.h"
#include "modules/docker/logs.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

namespace {

using namespace tlx::modules::docker;

struct Zeilen {
  std::vector<std::pair<LogKanal, std::string>> z;
  bool fehler = false;
};

// The stream fed in pieces of the given sizes (cycled); 0 means all at once.
Zeilen zerlegen(std::string_view bytes, bool tty, bool stempel, std::string_view schnitte) {
  Demux d(tty, stempel);
  Zeilen out;
  auto nimm = [&](LogKanal k, std::string_view l) {
    out.z.emplace_back(k, std::string(l));
    return true;
  };
  size_t i = 0, n = 0;
  while (i < bytes.size()) {
    size_t len = bytes.size() - i;
    if (!schnitte.empty()) len = std::min<size_t>(len, 1 + static_cast<unsigned char>(schnitte[n++ % schnitte.size()]) % 17);
    auto r = d.feed(bytes.substr(i, len), nimm);
    if (!r) {
      out.fehler = true;
      return out;
    }
    i += len;
  }
  if (!d.finish(nimm)) out.fehler = true;
  return out;
}

void antwort(std::string_view text) {
  auto j = tlx::core::parse_json(text);
  if (!j) return;
  VersionInfo v;
  (void)decode(*j, v);
  std::vector<ContainerListe> liste;
  if (decode(*j, liste)) {
    for (const auto& e : liste) {
      auto c = ausListe(e);
      ContainerDetail d;
      if (decode(*j, d)) ergaenzeDetail(c, d);
      tlx::core::ojson o;
      to_json(o, c);
    }
  }
  StatsAntwort s;
  if (decode(*j, s)) {
    auto cs = rechneStats("id", "name", s);
    tlx::core::ojson o;
    to_json(o, cs);
  }
  std::vector<ImageListe> images;
  (void)decode(*j, images);
  std::vector<VolumeListe> volumes;
  (void)decode(*j, volumes);
  std::vector<NetzwerkListe> netze;
  (void)decode(*j, netze);
  DfAntwort df;
  if (decode(*j, df)) {
    auto p = rechnePlatz(df);
    tlx::core::ojson o;
    to_json(o, p);
  }
  (void)engineFehler(500, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tlx::testsupport::fuzz_text(data, size);
  antwort(text);
  if (text.empty()) return 0;
  // First byte: terminal and time stamps; then up to 8 cut sizes after a NUL, the rest the stream.
  bool tty = text[0] & 1, stempel = text[0] & 2;
  auto rest = text.substr(1);
  std::string_view schnitte;
  if (auto nul = rest.find('\0'); nul != std::string_view::npos && nul <= 8) {
    schnitte = rest.substr(0, nul);
    rest = rest.substr(nul + 1);
  }
  auto ganz = zerlegen(rest, tty, stempel, {});
  auto stueck = zerlegen(rest, tty, stempel, schnitte.empty() ? std::string_view("\x01") : schnitte);
  if (!ganz.fehler && !stueck.fehler) {
    fuzz_require(ganz.z == stueck.z, "the lines depend on how the stream was cut into reads");
  }
  fuzz_require(ganz.fehler == stueck.fehler, "an error depends on how the stream was cut into reads");
  for (const auto& [k, l] : ganz.z) {
    (void)zeileAus(kanalName(k), l);
  }
  return 0;
}

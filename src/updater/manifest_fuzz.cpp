// The release manifest, its signature and the update command's payload come from the server:
// reading them must never crash, and an input is signed here so that the parser behind the
// signature check is reached too. The first line is the signature text, the rest the manifest.
#include "support/fuzz.h"
#include "updater/apply.h"
#include "updater/signing_key_test.h"
#include "updater/trust.h"

using namespace tlx::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const testkeys::SigningKey key;
  static const std::vector<std::string> keys{key.pub()};
  std::string_view in = tlx::testsupport::fuzz_text(data, size);
  auto nl = in.find('\n');
  std::string_view sig = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view manifest = nl == std::string_view::npos ? in : in.substr(nl + 1);

  (void)freigabeLesen(manifest, sig, keys);
  auto f = freigabeLesen(manifest, key.sign(manifest), keys);
  if (f) {
    tlx::testsupport::fuzz_require(f->Produkt == kProdukt, "a manifest of another product was accepted");
    (void)nichtAelterAlsLaufend(*f, "2026-10-26T01:56:43Z");
    (void)freigabeAbgleichen(*f, f->Version, "", "", false, "2026-10-26T01:56:43Z");
  }
  (void)parseUpdateRequest(manifest);
  return 0;
}

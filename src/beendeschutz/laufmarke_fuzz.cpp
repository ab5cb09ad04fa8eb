// laufmarke.json survives crashes half-written: any text must decode or fail cleanly, and a
// decoded marker must encode and settle after one round.
#include "beendeschutz/laufmarke.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tlx::beendeschutz;
  auto m = DecodeLaufmarke(tlx::testsupport::fuzz_text(data, size));
  if (!m) return 0;
  auto encoded = EncodeLaufmarke(*m);
  auto again = DecodeLaufmarke(encoded);
  fuzz_require(again.has_value(), "an encoded marker does not decode");
  fuzz_require(EncodeLaufmarke(*again) == encoded, "the marker changes on a second round");
  return 0;
}

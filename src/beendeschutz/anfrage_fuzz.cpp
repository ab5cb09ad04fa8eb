// Both directions of the release endpoint: the request body that any local process may send,
// and the reply that the command line reads. A decoded reply must encode and settle after one round.
#include "beendeschutz/anfrage.h"
#include "beendeschutz/loopback.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tlx::beendeschutz;
  auto text = tlx::testsupport::fuzz_text(data, size);
  (void)DecodeAnfrage(text);
  auto a = DecodeAntwort(text);
  if (!a) return 0;
  auto encoded = EncodeAntwort(*a);
  auto again = DecodeAntwort(encoded);
  fuzz_require(again.has_value(), "an encoded reply does not decode");
  fuzz_require(EncodeAntwort(*again) == encoded, "the reply changes on a second round");
  return 0;
}

// Frames come from the network: decoding must never crash, and whatever decodes must encode
// again and settle after one round (invalid UTF-8 is replaced on the first encode only).
#include "connection/message.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tlx::connection;
  auto m = DecodeMessage(tlx::testsupport::fuzz_text(data, size));
  if (!m) return 0;
  auto text = EncodeMessage(*m);
  fuzz_require(text.has_value(), "a decoded message does not encode");
  auto again = DecodeMessage(*text);
  fuzz_require(again.has_value(), "an encoded message does not decode");
  auto text2 = EncodeMessage(*again);
  fuzz_require(text2.has_value() && *text2 == *text, "the encoding changes on a second round");
  return 0;
}

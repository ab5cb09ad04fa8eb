// The registration server's answer: every body is tried as a success (201) and as a refusal.
#include "agent/registration.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = tlx::testsupport::fuzz_text(data, size);
  (void)tlx::agent::ParseRegistrationResponse(201, body);
  auto refused = tlx::agent::ParseRegistrationResponse(400, body);
  fuzz_require(!refused && refused.error().text().starts_with("server: "), "a refusal did not fail as one");
  return 0;
}

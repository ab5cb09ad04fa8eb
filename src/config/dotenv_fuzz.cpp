// The .env file is edited by hand: any text must parse without crashing, every line counted once.
#include <algorithm>

#include "config/dotenv.h"
#include "core/strings.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tlx::testsupport::fuzz_text(data, size);
  auto r = tlx::config::ParseDotenv(text);
  auto lines = tlx::core::split(text, "\n");
  fuzz_require(std::is_sorted(r.bad_lines.begin(), r.bad_lines.end()), "bad lines out of order");
  fuzz_require(r.bad_lines.empty() || (r.bad_lines.front() >= 1 && static_cast<size_t>(r.bad_lines.back()) <= lines.size()),
               "bad line number outside the file");
  fuzz_require(r.vars.size() + r.bad_lines.size() <= lines.size(), "more results than lines");
  for (const auto& [key, value] : r.vars) fuzz_require(!key.empty(), "empty key");
  for (const auto& line : lines) (void)tlx::config::AssignedKey(line);
  return 0;
}

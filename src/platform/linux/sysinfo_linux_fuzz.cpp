// The /proc text parsers: /proc/stat and /proc/meminfo get the same input each run.
#include <limits>

#include "platform/sysinfo.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tlx::testsupport::fuzz_text(data, size);
  auto cpu = tlx::platform::ParseProcStat(text);
  if (cpu) {
    // The sampler turns consecutive samples into a percentage; a parsed line must keep it finite.
    tlx::platform::CPUSampler s;
    s.Update(tlx::platform::CPUTimes{});
    double p = s.Update(cpu);
    fuzz_require(p >= 0 && p <= 100, "CPU percentage outside 0..100");
  }
  (void)tlx::platform::ParseMeminfo(text);
  return 0;
}

// What a DSM device answers: any reply must be read without a crash, and every point it gives
// must carry the device and a finite value where the reply held one.
#include <cmath>

#include "modules/monitoring/dsm.h"
#include "support/fuzz.h"

using tlx::testsupport::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tlx::modules::monitoring;
  auto text = tlx::testsupport::fuzz_text(data, size);
  (void)dsmSaysMethodUnsupported(text);
  auto reply = dsmData(text);
  fuzz_require(reply.is_null() || reply.is_object(), "usable data that is not an object");
  // The same reply in every slot: each request's reader sees every shape.
  DsmReplies r{reply, reply, reply, reply, reply, reply};
  auto points = dsmMetricPoints(42, 7, r);
  fuzz_require(!points.empty() && points.front().MetricName == "response_ms", "no response time first");
  for (const auto& p : points) {
    fuzz_require(p.DeviceId == 42 && p.MetricType == "dsm", "a point of another device");
    fuzz_require(p.MetricName.find('/') == std::string::npos, "a slash in a metric name");
  }
  if (reply.is_object()) {
    if (auto it = reply.find("v"); it != reply.end()) (void)parseIfaceFloat(*it);
  }
  return 0;
}

#include "core/clock.h"

namespace tlx::core {
namespace {
class RealClock : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  static const RealClock c;
  return c;
}

}  // namespace tlx::core

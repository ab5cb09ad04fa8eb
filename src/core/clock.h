#pragma once
// Replaceable clock: wall time for schedules and time stamps, monotonic time for the durations
// that a decision depends on (windows, lockouts, how long a connection stood).
#include <chrono>
#include <mutex>

namespace tlx::core {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  // Never steps: windows and lockouts measure on it, so that a wall-clock step moves neither.
  virtual SteadyTime steady() const { return std::chrono::steady_clock::now(); }
};

// The real wall clock; one shared instance.
const Clock& system_clock();

// A clock that moves only when told; for tests of windows, lockouts and schedules. advance moves
// both times; set steps the wall time alone, as an adjusted system clock does.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime{} + std::chrono::hours(24 * 365 * 56)) : now_(start) {}
  SysTime now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  SteadyTime steady() const override {
    std::lock_guard lk(mu_);
    return steady_;
  }
  void set(SysTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    steady_ += d;
  }

 private:
  mutable std::mutex mu_;
  SysTime now_;
  SteadyTime steady_{std::chrono::hours(1)};
};

}  // namespace tlx::core

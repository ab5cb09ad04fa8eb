#pragma once
// Replaceable wall clock for schedules, windows and time stamps.
#include <chrono>
#include <mutex>

namespace tlx::core {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
};

// The real wall clock; one shared instance.
const Clock& system_clock();

// A clock that moves only when told; for tests of windows, lockouts and schedules.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime{} + std::chrono::hours(24 * 365 * 56)) : now_(start) {}
  SysTime now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void set(SysTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  SysTime now_;
};

}  // namespace tlx::core

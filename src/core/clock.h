#pragma once
// Replaceable clocks: the wall clock for schedules, windows and time stamps; the monotonic
// clock for intervals that a decision depends on.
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

using SteadyTime = std::chrono::steady_clock::time_point;

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime now() const = 0;
};

// The real monotonic clock; one shared instance.
const SteadyClock& steady_clock();

// A monotonic clock that moves only when told; for tests of decisions on elapsed time.
class ManualSteadyClock : public SteadyClock {
 public:
  SteadyTime now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  SteadyTime now_{};
};

}  // namespace tlx::core

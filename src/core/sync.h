#pragma once
// Small synchronisation helpers that respect a context.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace tlx::core {

// A one-slot signal: notify() never blocks; several notifications before a wait count once.
class Notifier {
 public:
  void notify();
  // True once notified (the slot is emptied), false if the context ended first.
  bool wait(const Context& ctx);
  // Takes a pending notification without waiting.
  bool try_take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Fixed-interval ticks on the monotonic clock; missed ticks are dropped, not queued.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period);
  // Waits for the next tick; false if the context ended first.
  bool wait(const Context& ctx);
  void reset();

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace tlx::core

#include "core/sync.h"

namespace tlx::core {

void Notifier::notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Notifier::wait(const Context& ctx) {
  auto reg = ctx.on_cancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending_ || ctx.done(); });
  if (!pending_) return false;
  pending_ = false;
  return true;
}

bool Notifier::try_take() {
  std::lock_guard lk(mu_);
  bool p = pending_;
  pending_ = false;
  return p;
}

Ticker::Ticker(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool Ticker::wait(const Context& ctx) {
  if (!ctx.wait_until(next_)) return false;
  auto now = std::chrono::steady_clock::now();
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
  return true;
}

void Ticker::reset() { next_ = std::chrono::steady_clock::now() + period_; }

}  // namespace tlx::core

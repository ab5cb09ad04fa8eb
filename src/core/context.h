#pragma once
// Cancellation and deadlines shared by every blocking call.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace tlx::core {

namespace detail {
struct ContextState;
}

// RAII handle of an on_cancel callback. Destroying it unregisters the callback; if the
// callback is running on another thread at that moment, it waits for it to finish.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using steady = std::chrono::steady_clock;

  // A context that is never cancelled by itself (but can be by cancel()).
  Context();
  static Context background() { return Context(); }

  void cancel() const;
  bool done() const;
  // The reason once done: an Error of kind cancelled ("context canceled") or
  // deadline_exceeded ("context deadline exceeded").
  std::optional<Error> err() const;
  std::optional<steady::time_point> deadline() const;

  // Sleeps for d; returns true if the whole time passed, false if the context ended first.
  bool wait_for(steady::duration d) const;
  bool wait_until(steady::time_point t) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs cb once when the context ends; at once (on this thread) if it already has.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> cb) const;

  friend Context with_cancel(const Context& parent);
  friend Context with_deadline(const Context& parent, steady::time_point t);
  friend Context with_timeout(const Context& parent, steady::duration d);

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  static Context link_child(const Context& parent, std::shared_ptr<detail::ContextState> child);
  std::shared_ptr<detail::ContextState> s_;
};

Context with_cancel(const Context& parent);
Context with_deadline(const Context& parent, Context::steady::time_point t);
Context with_timeout(const Context& parent, Context::steady::duration d);

Error cancelled_error();
Error deadline_error();

}  // namespace tlx::core

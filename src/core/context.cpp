#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tlx::core {

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool deadline_hit = false;
  bool running_callbacks = false;
  std::thread::id callback_thread;
  std::optional<Context::steady::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  CancelRegistration parent_link;  // unlinks from the parent when this state dies

  void end(bool by_deadline) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      deadline_hit = by_deadline;
      cbs.swap(callbacks);
      running_callbacks = true;
      callback_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, cb] : cbs) cb();
    {
      std::lock_guard lk(mu);
      running_callbacks = false;
    }
    cv.notify_all();
  }
};

namespace {

// One process-wide thread that ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }
  void add(Context::steady::time_point t, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      if (queue_.size() > 4096) std::erase_if(queue_, [](auto& kv) { return kv.second.expired(); });
      queue_.emplace(t, std::move(s));
    }
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Context::steady::now() < it->first) {
        // A copy: add() may prune the entry while we wait, and the wait reads the time again.
        const auto when = it->first;
        cv_.wait_until(lk, when);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->end(true);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::multimap<Context::steady::time_point, std::weak_ptr<ContextState>> queue_;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

Error cancelled_error() { return Error("context canceled", ErrorKind::cancelled); }
Error deadline_error() { return Error("context deadline exceeded", ErrorKind::deadline_exceeded); }

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::reset() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id_) == 0 && s->running_callbacks &&
      s->callback_thread != std::this_thread::get_id()) {
    // Our callback may be running right now: wait so that what it captured stays valid.
    s->cv.wait(lk, [&] { return !s->running_callbacks; });
  }
  id_ = 0;
}

Context::Context() : s_(std::make_shared<ContextState>()) {}

void Context::cancel() const { s_->end(false); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->ended;
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->ended) return std::nullopt;
  return s_->deadline_hit ? deadline_error() : cancelled_error();
}

std::optional<Context::steady::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::wait_until(steady::time_point t) const {
  std::unique_lock lk(s_->mu);
  return !s_->cv.wait_until(lk, t, [&] { return s_->ended; });
}

bool Context::wait_for(steady::duration d) const { return wait_until(steady::now() + d); }

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->ended; });
}

CancelRegistration Context::on_cancel(std::function<void()> cb) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->ended) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(cb));
      return CancelRegistration(s_, id);
    }
  }
  cb();
  return {};
}

// The parent's end ends the child, with the parent's reason.
Context Context::link_child(const Context& parent, std::shared_ptr<ContextState> child) {
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> pweak = parent.s_;
  child->parent_link = parent.on_cancel([weak, pweak] {
    bool by_deadline = false;
    if (auto p = pweak.lock()) {
      std::lock_guard lk(p->mu);
      by_deadline = p->deadline_hit;
    }
    if (auto c = weak.lock()) c->end(by_deadline);
  });
  return Context(child);
}

Context with_cancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  child->deadline = parent.deadline();
  return Context::link_child(parent, std::move(child));
}

Context with_deadline(const Context& parent, Context::steady::time_point t) {
  auto pdl = parent.deadline();
  if (pdl && *pdl <= t) return with_cancel(parent);
  auto child = std::make_shared<ContextState>();
  child->deadline = t;
  Context ctx = Context::link_child(parent, child);
  if (Context::steady::now() >= t) {
    child->end(true);
  } else {
    detail::DeadlineTimer::instance().add(t, child);
  }
  return ctx;
}

Context with_timeout(const Context& parent, Context::steady::duration d) {
  return with_deadline(parent, Context::steady::now() + d);
}

}  // namespace tlx::core

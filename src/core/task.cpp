#include "core/task.h"

#include <condition_variable>
#include <deque>
#include <cstdio>
#include <exception>
#include <mutex>
#include <pthread.h>

namespace tlx::core {

namespace {
void run_guarded(const std::string& name, const std::function<void()>& fn) {
  set_thread_name(name);
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task %s: uncaught exception: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "task %s: uncaught exception\n", name.c_str());
  }
}
}  // namespace

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Task::Task(std::string name, std::function<void()> fn)
    : t_([name = std::move(name), fn = std::move(fn)] { run_guarded(name, fn); }) {}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    join();
    t_ = std::move(o.t_);
  }
  return *this;
}

void Task::join() {
  if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
  if (t_.joinable()) t_.detach();  // a task cannot join itself
}

// Workers stay for a while after their task so that a stream of commands does not pay for a
// new thread each; there is no upper bound, so tasks never wait for each other.
struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;       // active reached 0
  std::condition_variable work_cv;  // a job was queued, or the group closes
  size_t active = 0;
  size_t idle = 0;
  bool closing = false;
  std::deque<std::pair<std::string, std::function<void()>>> queue;
};

namespace {
constexpr auto kIdleWorker = std::chrono::seconds(10);
// More idle workers than this end at once: a burst must not leave a crowd of threads behind.
constexpr size_t kMaxIdle = 4;

void worker(std::shared_ptr<TaskGroup::State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->idle >= kMaxIdle && s->queue.empty()) return;
    ++s->idle;
    bool got = s->work_cv.wait_for(lk, kIdleWorker, [&] { return !s->queue.empty() || s->closing; });
    --s->idle;
    if (!got || s->queue.empty()) return;
    auto [name, fn] = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    run_guarded(name, fn);
    fn = nullptr;  // what the task captured goes before it counts as ended
    lk.lock();
    --s->active;
    s->cv.notify_all();
  }
}
}  // namespace

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  {
    std::lock_guard lk(s_->mu);
    s_->closing = true;
  }
  s_->work_cv.notify_all();
}

void TaskGroup::spawn(std::string name, std::function<void()> fn) {
  bool new_thread = false;
  {
    std::lock_guard lk(s_->mu);
    ++s_->active;
    s_->queue.emplace_back(std::move(name), std::move(fn));
    new_thread = s_->idle < s_->queue.size();
  }
  if (new_thread) {
    std::thread(worker, s_).detach();
  } else {
    s_->work_cv.notify_one();
  }
}

bool TaskGroup::wait_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->active == 0; });
}

size_t TaskGroup::active() const {
  std::lock_guard lk(s_->mu);
  return s_->active;
}

}  // namespace tlx::core

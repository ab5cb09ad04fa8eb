#include "core/task.h"

#include <condition_variable>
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

struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}
TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lk(s_->mu);
    ++s_->active;
  }
  std::thread([s = s_, name = std::move(name), fn = std::move(fn)] {
    run_guarded(name, fn);
    {
      std::lock_guard lk(s->mu);
      --s->active;
    }
    s->cv.notify_all();
  }).detach();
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

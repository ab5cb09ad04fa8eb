#include "core/task.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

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
  // A pooled worker takes one command after another under the same name: one system call, not one each.
  thread_local std::string current;
  std::string cut = name.substr(0, 15);
  if (cut == current) return;
  if (pthread_setname_np(pthread_self(), cut.c_str()) == 0) current = std::move(cut);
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
// new thread each. Idle workers wait on a stack and the newest is woken first: under a steady
// stream the same warm thread takes every task, and the surplus ones at the bottom time out.
//
// A task that finds no idle worker gets a new thread only while fewer than `eager` workers run
// (about one per core). Beyond that it waits in the queue, and an overseer adds a worker when
// the oldest waiting task has waited kStarved: a burst of quick tasks is served by a few warm
// threads instead of a crowd that the scheduler must switch between, while tasks that block
// (a slow command, a live stream) still cannot hold up the rest for longer than kStarved each.
struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;  // active reached 0
  size_t max_workers = 0;
  size_t eager = 0;
  size_t active = 0;
  size_t workers = 0;
  bool closing = false;
  struct Job {
    uint64_t id;
    std::string name;
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };
  std::deque<Job> queue;
  uint64_t next_id = 0;
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };
  std::vector<Idle*> idle;  // newest last
  bool overseer = false;    // an overseer thread runs
  std::condition_variable overseer_cv;
};

namespace {
constexpr auto kIdleWorker = std::chrono::seconds(10);
// Idle workers beyond this many end after a short wait: a burst must not leave a crowd of
// threads behind, yet under steady load the next burst finds them instead of starting new ones.
constexpr size_t kMaxIdle = 4;
constexpr auto kSurplusIdle = std::chrono::seconds(1);
constexpr auto kStarved = std::chrono::milliseconds(5);

void worker(std::shared_ptr<TaskGroup::State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      if (s->closing) break;
      TaskGroup::State::Idle me;
      auto linger = s->idle.size() < kMaxIdle ? kIdleWorker : kSurplusIdle;
      s->idle.push_back(&me);
      me.cv.wait_for(lk, linger, [&] { return me.woken || s->closing; });
      // Whoever woke us took us off the stack; otherwise we leave it ourselves.
      if (!me.woken) std::erase(s->idle, &me);
      if (s->queue.empty()) {
        if (me.woken && !s->closing) continue;  // a finishing worker took the job first
        break;
      }
    }
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    run_guarded(job.name, job.fn);
    job.fn = nullptr;  // what the task captured goes before it counts as ended
    lk.lock();
    --s->active;
    s->cv.notify_all();
  }
  --s->workers;
}

bool start_thread(void (*fn)(std::shared_ptr<TaskGroup::State>), const std::shared_ptr<TaskGroup::State>& s) {
  try {
    std::thread(fn, s).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void overseer(std::shared_ptr<TaskGroup::State> s) {
  using steady = std::chrono::steady_clock;
  std::unique_lock lk(s->mu);
  while (!s->closing) {
    if (s->queue.empty()) {
      if (!s->overseer_cv.wait_for(lk, kIdleWorker, [&] { return !s->queue.empty() || s->closing; })) break;
      continue;
    }
    const auto due = s->queue.front().queued + kStarved;
    if (steady::now() < due) {
      s->overseer_cv.wait_until(lk, due, [&] { return s->closing; });
      continue;
    }
    if (!s->idle.empty() || s->workers >= s->max_workers) {
      // Someone frees up for it; look again after another interval.
      s->overseer_cv.wait_for(lk, kStarved, [&] { return s->closing; });
      continue;
    }
    ++s->workers;
    lk.unlock();
    bool started = start_thread(worker, s);
    lk.lock();
    if (!started) --s->workers;  // out of threads: the running workers take the queue in turn
    s->overseer_cv.wait_for(lk, kStarved, [&] { return s->closing; });
  }
  s->overseer = false;
}
}  // namespace

TaskGroup::TaskGroup(size_t max_workers) : s_(std::make_shared<State>()) {
  s_->max_workers = max_workers == 0 ? 1 : max_workers;
  s_->eager = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, s_->max_workers);
}

TaskGroup::~TaskGroup() {
  {
    std::lock_guard lk(s_->mu);
    s_->closing = true;
    for (auto* w : s_->idle) w->cv.notify_one();
    s_->overseer_cv.notify_all();
  }
}

bool TaskGroup::spawn(std::string name, std::function<void()> fn) {
  bool new_thread = false, new_overseer = false;
  uint64_t id = 0;
  {
    std::lock_guard lk(s_->mu);
    ++s_->active;
    id = s_->next_id++;
    s_->queue.push_back({id, std::move(name), std::move(fn), std::chrono::steady_clock::now()});
    if (!s_->idle.empty()) {
      // Notified under the lock: once woken, the worker may return and take its waiter with it.
      auto* w = s_->idle.back();
      s_->idle.pop_back();
      w->woken = true;
      w->cv.notify_one();
      return true;
    }
    new_thread = s_->workers < s_->eager;
    if (new_thread) {
      ++s_->workers;
    } else if (s_->workers < s_->max_workers) {
      new_overseer = !s_->overseer;
      if (new_overseer) s_->overseer = true;
      else if (s_->queue.size() == 1) s_->overseer_cv.notify_one();  // it may sleep on an empty queue
    }
  }
  if (new_overseer && !start_thread(overseer, s_)) {
    std::lock_guard lk(s_->mu);
    s_->overseer = false;  // the next spawn tries again; the running workers take the queue meanwhile
  }
  if (!new_thread) return true;
  if (start_thread(worker, s_)) return true;
  // Out of threads: a running worker takes the job later; with none, it is given back.
  std::lock_guard lk(s_->mu);
  --s_->workers;
  if (s_->workers > 0) return true;
  std::erase_if(s_->queue, [id](const State::Job& j) { return j.id == id; });
  --s_->active;
  s_->cv.notify_all();
  return false;
}

bool TaskGroup::wait_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->active == 0; });
}

size_t TaskGroup::active() const {
  std::lock_guard lk(s_->mu);
  return s_->active;
}

size_t TaskGroup::workers() const {
  std::lock_guard lk(s_->mu);
  return s_->workers;
}

}  // namespace tlx::core

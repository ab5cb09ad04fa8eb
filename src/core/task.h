#pragma once
// Named threads tied to a component's lifetime.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tlx::core {

// A long-lived task: a named thread, joined when the Task is destroyed or join() is called.
// An exception that escapes the function is reported on stderr and ends only this task.
class Task {
 public:
  Task() = default;
  Task(std::string name, std::function<void()> fn);
  Task(Task&&) = default;
  Task& operator=(Task&& o) noexcept;
  ~Task() { join(); }
  void join();
  bool running() const { return t_.joinable(); }

 private:
  std::thread t_;
};

// Short-lived tasks (one per command) that stop can wait for, for a bounded time. At most
// max_workers threads run them; further tasks wait in order for a free worker.
class TaskGroup {
 public:
  static constexpr size_t kDefaultMaxWorkers = 64;
  explicit TaskGroup(size_t max_workers = kDefaultMaxWorkers);
  ~TaskGroup();
  // False when the task could not be queued: no worker thread could be started and none runs.
  [[nodiscard]] bool spawn(std::string name, std::function<void()> fn);
  // True if every task ended within d.
  bool wait_for(std::chrono::steady_clock::duration d);
  size_t active() const;
  // Worker threads alive now, busy or idle.
  size_t workers() const;

 struct State;

 private:
  std::shared_ptr<State> s_;
};

// Names the calling thread (first 15 bytes, as the kernel keeps them).
void set_thread_name(const std::string& name);

}  // namespace tlx::core

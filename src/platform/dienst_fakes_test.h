#pragma once
// Fakes around the service control handler, shared by its tests and the systemd tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "platform/service.h"

namespace tlx::platform::testing {

inline constexpr auto kGeduld = std::chrono::seconds(5);

// Calls in order: "Start", "VorBeenden <grund>", "Stop".
class FakeProgramm : public DienstProgramm {
 public:
  bool start_fehler = false;
  bool stop_fehler = false;

  core::Status Start() override {
    notiere("Start");
    if (start_fehler) return core::fail("kein Speicher");
    return {};
  }
  core::Status Stop() override {
    notiere("Stop");
    if (stop_fehler) return core::fail("haengt");
    return {};
  }
  void VorBeenden(const std::string& grund) override { notiere("VorBeenden " + grund); }

  std::vector<std::string> Aufrufe() const {
    std::lock_guard lk(mu_);
    return aufrufe_;
  }

 private:
  void notiere(std::string a) {
    std::lock_guard lk(mu_);
    aufrufe_.push_back(std::move(a));
  }
  mutable std::mutex mu_;
  std::vector<std::string> aufrufe_;
};

class FakeQuelle : public Freigabequelle {
 public:
  std::atomic<bool> frei{false};
  core::Notifier aenderung, stopp;

  core::Notifier& Aenderungen() override { return aenderung; }
  bool Freigegeben() const override { return frei; }
  core::Notifier& StoppAnforderung() override { return stopp; }

  std::atomic<uint64_t> stand{0};
  std::atomic<uint64_t> uebernommen{0};
  uint64_t Stand() const override { return stand; }
  void Uebernommen(uint64_t s) override { uebernommen = s; }
};

// Threads of this process; a handler that left a task behind shows up here.
inline size_t thread_anzahl() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count to compare with later: ThreadSanitizer adds a thread of its own at the first thread start.
inline size_t thread_basis() {
  std::thread([] {}).join();
  return thread_anzahl();
}

// A joined thread stays listed until the kernel has reaped it; a leaked one stays for good.
inline bool threads_zurueck(size_t basis) {
  auto bis = std::chrono::steady_clock::now() + kGeduld;
  while (thread_anzahl() > basis && std::chrono::steady_clock::now() < bis) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return thread_anzahl() == basis;
}

// Runs a handler-like function on a thread of its own; cancels and joins it at the end.
class Lauf {
 public:
  explicit Lauf(std::function<int(const core::Context&)> fn)
      : ergebnis_(std::async(std::launch::async, [this, fn = std::move(fn)] { return fn(ctx_); })) {}
  ~Lauf() {
    ctx_.cancel();
    if (ergebnis_.valid()) ergebnis_.wait();
  }
  void cancel() { ctx_.cancel(); }
  // The exit code, or -1 if it did not end within kGeduld.
  int Ende() {
    if (ergebnis_.wait_for(kGeduld) != std::future_status::ready) return -1;
    return ergebnis_.get();
  }
  bool Laeuft() { return ergebnis_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; }

 private:
  core::Context ctx_;
  std::future<int> ergebnis_;
};

}  // namespace tlx::platform::testing

#pragma once
// The bounded parallel runner shared by the collection cycle and the website round.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/task.h"
#include "logger/logger.h"

namespace tlx::modules::monitoring {

namespace detail {
// Logs a run that threw, with the stack of the thread that caught it.
void log_panic(const std::string& what);
}

// Runs every item with at most `limit` running at once and returns one result per item, in
// input order. Each run has `timeout` (its watchdog, counted from the moment it takes a place,
// not from the wait for one); a run that passes it, a run that throws, a run the pool cannot
// start, and every item still open when ctx ends get fallback(item). The call returns as soon
// as ctx ends.
//
// The calling thread hands out the places and does the watching; each run that takes a place
// goes to the pool as a task of its own. A run that passes its watchdog gives its place back
// and keeps only its pool thread until it returns (its late result is dropped). The watchdog
// counts on the calling thread, so it keeps working however many runs hang and however busy
// the pool is: a run still queued in the pool when its watchdog fires never starts.
template <class Item, class Res>
std::vector<Res> runBounded(const core::Context& ctx, core::TaskGroup& pool, const std::vector<Item>& items,
                            size_t limit, std::chrono::steady_clock::duration timeout,
                            std::function<Res(const core::Context&, const Item&)> run,
                            std::function<Res(const Item&)> fallback) {
  using steady = std::chrono::steady_clock;
  const size_t n = items.size();
  std::vector<Res> out(n);
  if (n == 0) return out;
  limit = std::max<size_t>(limit, 1);

  // Shared with the runs, which may outlive this call.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Res>> results;
    std::vector<bool> given_up;  // the watchdog or the end of the call: the run must not start
  };
  auto sh = std::make_shared<Shared>();
  sh->results.resize(n);
  sh->given_up.resize(n, false);
  auto wake = ctx.on_cancel([sh] {
    std::lock_guard lk(sh->mu);
    sh->cv.notify_all();
  });

  std::vector<std::optional<steady::time_point>> started(n);
  std::vector<bool> have(n, false);
  size_t next = 0, running = 0, finished = 0;
  auto finish = [&](size_t i, Res r) {
    out[i] = std::move(r);
    have[i] = true;
    ++finished;
  };

  std::unique_lock lk(sh->mu);
  while (finished < n && !ctx.done()) {
    while (running < limit && next < n) {
      const size_t i = next++;
      started[i] = steady::now();
      ++running;
      lk.unlock();
      bool spawned = pool.spawn("check", [sh, ctx, run, fallback, item = items[i], i] {
        {
          std::lock_guard g(sh->mu);
          if (sh->given_up[i]) return;
        }
        std::optional<Res> r;
        try {
          r = run(ctx, item);
        } catch (const std::exception& e) {
          detail::log_panic(e.what());
        } catch (...) {
          detail::log_panic("unknown exception");
        }
        if (!r) r = fallback(item);
        std::lock_guard g(sh->mu);
        sh->results[i] = std::move(r);
        sh->cv.notify_all();
      });
      lk.lock();
      if (!spawned) {
        --running;
        finish(i, fallback(items[i]));
      }
    }
    const auto now = steady::now();
    auto earliest = steady::time_point::max();
    for (size_t i = 0; i < next; ++i) {
      if (have[i]) continue;
      if (sh->results[i]) {
        finish(i, std::move(*sh->results[i]));
        sh->results[i].reset();
        --running;
      } else if (now >= *started[i] + timeout) {
        sh->given_up[i] = true;
        finish(i, fallback(items[i]));
        --running;
      } else {
        earliest = std::min(earliest, *started[i] + timeout);
      }
    }
    if (finished == n || (running < limit && next < n)) continue;
    sh->cv.wait_until(lk, earliest);
  }
  for (size_t i = 0; i < n; ++i) {
    if (have[i]) continue;
    sh->given_up[i] = true;
    out[i] = fallback(items[i]);
  }
  return out;
}

}  // namespace tlx::modules::monitoring

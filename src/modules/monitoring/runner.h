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
void log_panic(const std::string& what);
}

// Runs every item with at most `limit` running at once and returns one result per item, in
// input order. Each started run has `timeout` (its watchdog, counted from its start, not from
// the wait for a place); a run that passes it, a run that throws, and every item still open
// when ctx ends get fallback(item). Runs go to `pool`, whose workers are reused; the items that
// wait for a place cost no thread, because the calling thread does the waiting and the watching.
// A run that hangs keeps its worker until it returns; its late result is dropped.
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
  };
  auto sh = std::make_shared<Shared>();
  sh->results.resize(n);
  auto wake = ctx.on_cancel([sh] {
    std::lock_guard lk(sh->mu);
    sh->cv.notify_all();
  });

  struct Running {
    size_t idx;
    steady::time_point deadline;
  };
  std::vector<Running> running;
  std::vector<bool> have(n, false);
  size_t next = 0, finished = 0;
  auto finish = [&](size_t idx, Res r) {
    out[idx] = std::move(r);
    have[idx] = true;
    ++finished;
  };

  std::unique_lock lk(sh->mu);
  while (finished < n) {
    if (ctx.done()) {
      for (size_t i = 0; i < n; ++i)
        if (!have[i]) finish(i, fallback(items[i]));
      break;
    }
    while (running.size() < limit && next < n) {
      size_t idx = next++;
      running.push_back({idx, steady::now() + timeout});
      lk.unlock();
      bool queued = pool.spawn("check", [sh, idx, ctx, run, fallback, item = items[idx]] {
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
        sh->results[idx] = std::move(r);
        sh->cv.notify_all();
      });
      lk.lock();
      if (!queued) sh->results[idx] = fallback(items[idx]);
    }
    auto now = steady::now();
    auto earliest = steady::time_point::max();
    bool progress = false;
    for (auto it = running.begin(); it != running.end();) {
      if (auto& r = sh->results[it->idx]; r) {
        finish(it->idx, std::move(*r));
        r.reset();
      } else if (now >= it->deadline) {
        finish(it->idx, fallback(items[it->idx]));
      } else {
        earliest = std::min(earliest, it->deadline);
        ++it;
        continue;
      }
      it = running.erase(it);
      progress = true;
    }
    if (progress || finished == n) continue;
    sh->cv.wait_until(lk, earliest);
  }
  return out;
}

}  // namespace tlx::modules::monitoring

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
// when ctx ends get fallback(item).
//
// At most `limit` pool workers take the items one after the other; the items that wait for a
// place cost no thread, and the calling thread does the watching. A run that passes its
// watchdog keeps its worker until it returns (its late result is dropped, and that worker then
// ends); a fresh worker takes its place.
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

  // Shared with the workers, which may outlive this call.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Item> items;
    std::vector<std::optional<Res>> results;
    std::vector<std::optional<steady::time_point>> started;  // set when a worker takes the item
    std::vector<bool> abandoned;
    size_t next = 0;
    size_t live = 0;      // workers that may still take an item
    bool closed = false;  // no further items are taken
  };
  auto sh = std::make_shared<Shared>();
  sh->items = items;
  sh->results.resize(n);
  sh->started.resize(n);
  sh->abandoned.resize(n, false);
  auto wake = ctx.on_cancel([sh] {
    std::lock_guard lk(sh->mu);
    sh->cv.notify_all();
  });

  auto worker = [sh, ctx, run, fallback] {
    std::unique_lock lk(sh->mu);
    struct Leave {
      Shared& s;
      ~Leave() {
        --s.live;
        s.cv.notify_all();
      }
    } leave{*sh};
    while (!sh->closed && sh->next < sh->items.size() && !ctx.done()) {
      size_t idx = sh->next++;
      sh->started[idx] = steady::now();
      sh->cv.notify_all();
      lk.unlock();
      std::optional<Res> r;
      try {
        r = run(ctx, sh->items[idx]);
      } catch (const std::exception& e) {
        detail::log_panic(e.what());
      } catch (...) {
        detail::log_panic("unknown exception");
      }
      if (!r) r = fallback(sh->items[idx]);
      lk.lock();
      sh->results[idx] = std::move(r);
      sh->cv.notify_all();
      if (sh->abandoned[idx]) return;  // its place went to another worker
    }
  };
  auto add_worker = [&] {
    {
      std::lock_guard g(sh->mu);
      ++sh->live;
    }
    if (pool.spawn("check", worker)) return true;
    std::lock_guard g(sh->mu);
    --sh->live;
    return false;
  };
  for (size_t i = 0; i < std::min(limit, n); ++i) {
    if (!add_worker()) break;
  }

  std::vector<bool> have(n, false);
  size_t finished = 0;
  std::unique_lock lk(sh->mu);
  while (finished < n) {
    if (ctx.done()) break;
    auto now = steady::now();
    auto earliest = steady::time_point::max();
    size_t replace = 0;
    for (size_t i = 0; i < sh->next; ++i) {
      if (have[i]) continue;
      if (sh->results[i]) {
        out[i] = std::move(*sh->results[i]);
        sh->results[i].reset();
      } else if (now >= *sh->started[i] + timeout) {
        sh->abandoned[i] = true;
        out[i] = fallback(items[i]);
        ++replace;
      } else {
        earliest = std::min(earliest, *sh->started[i] + timeout);
        continue;
      }
      have[i] = true;
      ++finished;
    }
    if (replace > 0) {
      lk.unlock();
      bool spawned = true;
      for (size_t i = 0; i < replace; ++i) spawned = add_worker() && spawned;
      lk.lock();
      if (!spawned) break;
      continue;
    }
    if (finished == n) break;
    if (sh->live == 0) {
      // Every worker has ended: collect what they left; the rest (never started) gets fallbacks.
      bool pending = false;
      for (size_t i = 0; i < sh->next; ++i) pending = pending || (!have[i] && sh->results[i]);
      if (!pending) break;
      continue;
    }
    sh->cv.wait_until(lk, earliest);
  }
  sh->closed = true;
  for (size_t i = 0; i < n; ++i)
    if (!have[i]) out[i] = fallback(items[i]);
  return out;
}

}  // namespace tlx::modules::monitoring

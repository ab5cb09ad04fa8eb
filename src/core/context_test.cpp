#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/sync.h"
#include "core/task.h"

using namespace tlx::core;
using namespace std::chrono_literals;

TEST(Context, CancelWakesBlockedWaitAndChildren) {
  Context root;
  Context child = with_cancel(root);
  Context grandchild = with_timeout(child, 1h);
  // False from wait_for means the cancellation ended it, not the hour: no clock needed.
  std::atomic<bool> woke{false};
  Task t("waiter", [&] {
    EXPECT_FALSE(grandchild.wait_for(1h));
    woke = true;
  });
  root.cancel();
  t.join();
  EXPECT_TRUE(woke);
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(is(*grandchild.err(), ErrorKind::cancelled));
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
}

TEST(Context, ChildCancelLeavesParentAlone) {
  Context root;
  Context child = with_cancel(root);
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineFiresCallbackAndPropagatesReason) {
  Context root;
  Context dl = with_timeout(root, 30ms);
  Context child = with_cancel(dl);
  Notifier fired;
  auto reg = child.on_cancel([&] { fired.notify(); });
  Context guard = with_timeout(root, 30s);
  ASSERT_TRUE(fired.wait(guard));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), ErrorKind::deadline_exceeded));
  EXPECT_EQ(child.err()->text(), "context deadline exceeded");
  EXPECT_FALSE(root.done());
  // A later, longer deadline than the parent's does not extend it.
  Context longer = with_timeout(with_timeout(root, 1s), 1h);
  ASSERT_TRUE(longer.deadline());
  EXPECT_LT(*longer.deadline(), std::chrono::steady_clock::now() + 2s);
}

TEST(Context, OnCancelRunsOnceAndNotAfterUnregister) {
  Context ctx;
  int a = 0, b = 0;
  auto ra = ctx.on_cancel([&] { ++a; });
  {
    auto rb = ctx.on_cancel([&] { ++b; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  auto rc = ctx.on_cancel([&] { ++c; });  // already ended: runs at once
  EXPECT_EQ(c, 1);
}

TEST(Context, UnregisterWaitsForRunningCallback) {
  for (int i = 0; i < 50; ++i) {
    Context ctx;
    auto value = std::make_unique<int>(0);
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto reg = ctx.on_cancel([&, p = value.get()] {
      started = true;
      std::this_thread::sleep_for(1ms);
      *p = 1;
      finished = true;
    });
    Task t("cancel", [&] { ctx.cancel(); });
    while (!started) std::this_thread::yield();
    reg.reset();  // must not return while the callback still writes
    EXPECT_TRUE(finished) << "unregistered while the callback ran";
    EXPECT_EQ(*value, 1);
    value.reset();
    t.join();
  }
}

TEST(Context, DeadlinesStillFireAfterTheTimerPrunesItsQueue) {
  // Thousands of long deadlines whose contexts are gone make the timer prune its queue, the
  // entry it is waiting for among them.
  for (int i = 0; i < 5000; ++i) (void)with_timeout(Context(), 1h);
  auto soon = with_timeout(Context(), 50ms);
  EXPECT_FALSE(soon.wait_for(10s));
  ASSERT_TRUE(soon.err());
  EXPECT_TRUE(is(*soon.err(), ErrorKind::deadline_exceeded));
}

TEST(Notifier, OneSlotAndCancellable) {
  Notifier n;
  n.notify();
  n.notify();
  Context ctx;
  EXPECT_TRUE(n.wait(ctx));
  EXPECT_FALSE(n.try_take());
  Context short_ctx = with_timeout(ctx, 20ms);
  EXPECT_FALSE(n.wait(short_ctx));
}

TEST(Ticker, EndsWithContext) {
  Ticker t(10ms);
  Context ctx;
  EXPECT_TRUE(t.wait(ctx));
  ctx.cancel();
  EXPECT_FALSE(t.wait(ctx));
}

TEST(TaskGroup, WaitIsBounded) {
  TaskGroup g;
  Context ctx;
  ASSERT_TRUE(g.spawn("quick", [] {}));
  ASSERT_TRUE(g.wait_for(30s));
  EXPECT_EQ(g.active(), 0u);
  ASSERT_TRUE(g.spawn("slow", [ctx] { ctx.wait(); }));
  // The slow task ends only with ctx: the wait can only have ended at its bound.
  EXPECT_FALSE(g.wait_for(30ms));
  EXPECT_EQ(g.active(), 1u);
  ctx.cancel();
  EXPECT_TRUE(g.wait_for(30s));
  EXPECT_EQ(g.active(), 0u);
}

TEST(TaskGroup, TasksNeverWaitForEachOtherAndWorkersAreReused) {
  TaskGroup g;
  // Each task waits for the next one: only works if all run at the same time.
  constexpr int kChain = 16;
  std::vector<Notifier> go(kChain + 1);
  Context ctx = with_timeout(Context(), 10s);
  std::atomic<int> done{0};
  for (int i = 0; i < kChain; ++i) {
    ASSERT_TRUE(g.spawn("chain", [&, i] {
      if (go[i + 1].wait(ctx)) ++done;
    }));
  }
  ASSERT_TRUE(g.spawn("chain-end", [&] {
    for (int i = 1; i <= kChain; ++i) go[i].notify();
  }));
  ASSERT_TRUE(g.wait_for(10s));
  EXPECT_EQ(done.load(), kChain);
  // The burst's extra workers end once idle; at most four stay.
  for (auto until = std::chrono::steady_clock::now() + 10s; g.workers() > 4 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_LE(g.workers(), 4u);

  // Tasks one after another run on the same idle workers, not on a thread each.
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(g.spawn("short", [&] {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    }));
    ASSERT_TRUE(g.wait_for(10s));
  }
  EXPECT_LE(threads.size(), 4u);
}

TEST(TaskGroup, ABurstOfQuickTasksSharesAFewWorkers) {
  TaskGroup g;  // bound 64
  std::atomic<int> done{0};
  std::atomic<bool> go{false};
  // All of them arrive before the first one ends, like a window of commands read at once.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(g.spawn("quick", [&] {
    while (!go) std::this_thread::sleep_for(100us);
    std::this_thread::sleep_for(200us);
    ++done;
  }));
  go = true;
  ASSERT_TRUE(g.wait_for(10s));
  EXPECT_EQ(done.load(), 300);
  // A thread per waiting task would have reached the bound.
  EXPECT_LT(g.workers(), 32u);
}

TEST(TaskGroup, SurplusWorkersEndUnderASteadyStream) {
  TaskGroup g;
  Context ctx = with_timeout(Context(), 10s);
  Notifier release;
  constexpr int kBurst = 16;
  std::atomic<int> started{0};
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(g.spawn("burst", [&] {
      ++started;
      release.wait(ctx);
    }));
  }
  while (started < kBurst) std::this_thread::sleep_for(1ms);
  ctx.cancel();
  ASSERT_TRUE(g.wait_for(10s));
  ASSERT_GE(g.workers(), static_cast<size_t>(kBurst));
  // One task at a time keeps arriving: it must not keep every idle worker alive. Four stay idle
  // beside the one that takes the stream.
  for (auto until = std::chrono::steady_clock::now() + 8s; g.workers() > 5 && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(g.spawn("stream", [] {}));
    ASSERT_TRUE(g.wait_for(10s));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(g.workers(), 5u);
}

TEST(TaskGroup, WorkerBoundQueuesTheRest) {
  TaskGroup g(3);
  Context ctx = with_timeout(Context(), 10s);
  Notifier release;
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(g.spawn("blocked", [&, i] {
      release.wait(ctx);
      std::lock_guard lk(mu);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(g.active(), 10u);
  // Workers beyond one per core start only for tasks that have waited; never beyond the bound.
  for (auto until = std::chrono::steady_clock::now() + 10s; g.workers() < 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.workers(), 3u);
  // Notifier holds one pending wake-up: cancel instead wakes all of them.
  ctx.cancel();
  ASSERT_TRUE(g.wait_for(10s));
  EXPECT_EQ(order.size(), 10u);
}

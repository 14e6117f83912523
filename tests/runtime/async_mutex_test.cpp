// AsyncMutex: one holder at a time, waiters served in order and resumed on
// their own strands, a cancelled wait takes nothing, and a holder that runs a
// blocking call does not stop the runtime.
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/run_async.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Harness;

Awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
  constexpr int kTasks = 64;
  constexpr int kRounds = 200;
  Harness h;
  AsyncMutex mutex;
  std::atomic<int> inside = 0;
  std::atomic<int> most_inside = 0;
  int counter = 0;  // only touched under the lock: a race shows under ThreadSanitizer
  for (int t = 0; t < kTasks; ++t) {
    h.spawn([&, t]() -> Awaitable<void> {
      for (int round = 0; round < kRounds; ++round) {
        auto guard = co_await mutex.lock();
        const int now = ++inside;
        int seen = most_inside.load();
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        const int before = counter;
        if ((t + round) % 8 == 0) co_await yield();  // held across a suspension
        counter = before + 1;
        --inside;
      }
    });
  }
  ASSERT_TRUE(h.run(4, 60s));
  EXPECT_TRUE(h.errors().empty());
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_TRUE(mutex.try_lock()) << "unlocked at the end";
}

// On one thread the waiters queue in the order they start. The token goes to
// the oldest waiter at once: neither try_lock nor a later lock() gets past it.
TEST(AsyncMutex, WaitersAreServedInTheOrderTheyCame) {
  constexpr int kWaiters = 8;
  Harness h;
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int i = 0; i < kWaiters; ++i) {
    h.spawn([&, i]() -> Awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      co_await yield();
    });
  }
  bool barged = true;
  h.spawn([&]() -> Awaitable<void> {
    co_await sleep_for(10ms);  // every waiter is queued by now
    held.reset();
    barged = mutex.try_lock().has_value();
    auto guard = co_await mutex.lock();
    order.push_back(kWaiters);
  });
  ASSERT_TRUE(h.run(1));
  EXPECT_TRUE(h.errors().empty());
  EXPECT_FALSE(barged);
  std::vector<int> expected(kWaiters + 1);
  for (int i = 0; i <= kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// lock() on a free mutex takes it in the caller's own turn: a handler posted
// just before has not run yet when it returns. Once the mutex has waiters it
// is not free, whoever asks: an unlock hands it to the oldest waiter, and a
// lock() right after the unlock, in the same turn, queues behind them.
TEST(AsyncMutex, AFreeLockIsTakenAtOnceAndNeverPassesAQueuedWaiter) {
  Harness h;
  AsyncMutex mutex;
  bool posted_ran_first = true;
  std::vector<std::string> order;
  h.spawn([&]() -> Awaitable<void> {
    bool posted_ran = false;
    asio::post(co_await asio::this_coro::executor, [&] { posted_ran = true; });
    std::optional<AsyncMutex::Guard> held = co_await mutex.lock();
    posted_ran_first = posted_ran;
    for (int i = 0; i < 2; ++i) {
      h.spawn([&, i]() -> Awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back("waiter " + std::to_string(i));
        co_await yield();
      });
    }
    co_await sleep_for(10ms);  // both waiters are queued by now
    held.reset();
    auto again = co_await mutex.lock();  // no suspension between the unlock and this lock
    order.push_back("newcomer");
  });
  ASSERT_TRUE(h.run(1));
  EXPECT_TRUE(h.errors().empty());
  EXPECT_FALSE(posted_ran_first);
  EXPECT_EQ(order, (std::vector<std::string>{"waiter 0", "waiter 1", "newcomer"}));
}

// A waiter cancelled before, at or after the moment the lock is handed to it:
// either it never gets the lock or it gives it back, so the next locker always
// gets it.
TEST(AsyncMutex, CancelledWaiterTakesNothing) {
  for (int round = 0; round < 200; ++round) {
    Harness h;
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    std::atomic<bool> got = false;
    auto waiter = Task::spawn(h.ioc.get_executor(), "waiter", [&]() -> Awaitable<void> {
      auto guard = co_await mutex.lock();
      got = true;
      co_await sleep_for(1h);  // ended by the cancellation
    });
    bool relocked = false;
    h.spawn([&]() -> Awaitable<void> {
      if (round % 2 == 0) co_await sleep_for(1ms);
      if (round % 3 == 0) {
        waiter.cancel();
        held.reset();
      } else {
        held.reset();
        waiter.cancel();
      }
      EXPECT_EQ(co_await waiter.join(), TaskEnd::Cancelled);
      auto guard = co_await mutex.lock();
      relocked = true;
    });
    ASSERT_TRUE(h.run(4, 10s)) << "round " << round << ": the lock was lost";
    EXPECT_TRUE(relocked) << round;
    EXPECT_TRUE(h.errors().empty()) << round;
  }
}

TEST(AsyncMutex, AGuardUnlocksOnceWhereverItWasMoved) {
  AsyncMutex a, b;
  {
    auto first = a.try_lock();
    ASSERT_TRUE(first);
    AsyncMutex::Guard moved(std::move(*first));
    first.reset();  // the moved-from guard unlocks nothing
    EXPECT_FALSE(a.try_lock());
    auto other = b.try_lock();
    ASSERT_TRUE(other);
    moved = std::move(*other);  // gives `a` back, holds `b`
    auto again = a.try_lock();
    EXPECT_TRUE(again);
    EXPECT_FALSE(b.try_lock());
  }
  // One token each: a second holder would mean a double unlock.
  auto one = a.try_lock();
  EXPECT_TRUE(one);
  EXPECT_FALSE(a.try_lock());
  auto two = b.try_lock();
  EXPECT_TRUE(two);
  EXPECT_FALSE(b.try_lock());
}

// A waiter that had to wait resumes on its own strand, with the lock.
TEST(AsyncMutex, WaitersResumeOnTheirOwnStrand) {
  constexpr int kWaiters = 16;
  Harness h;
  AsyncMutex mutex;
  std::atomic<int> on_strand = 0;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  std::vector<Task> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(Task::spawn(h.ioc.get_executor(), "waiter", [&]() -> Awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto guard = co_await mutex.lock();
      const auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
      if (strand != nullptr && strand->running_in_this_thread()) ++on_strand;
    }));
  }
  h.spawn([&]() -> Awaitable<void> {
    co_await sleep_for(10ms);
    held.reset();
  });
  ASSERT_TRUE(h.run(4));
  EXPECT_EQ(on_strand.load(), kWaiters);
}

constexpr auto kTick = 20ms;

// One worker: a task holds the lock across a 2 s blocking call, and others
// wait for the lock, yet a timer task that wakes every 20 ms runs on time.
TEST(AsyncMutex, AHolderInABlockingCallDoesNotStopTheRuntime) {
  constexpr auto kSlack = 500ms;  // generous: far below the 2 s a parked worker would cost
  auto rt = test::make_runtime(1);
  ASSERT_EQ(rt->worker_count(), 1u);
  const auto ex = rt->context().get_executor();
  auto mutex = std::make_shared<AsyncMutex>();
  auto latest = std::make_shared<std::atomic<long long>>(0);  // the worst lateness seen, in microseconds
  auto holding = std::make_shared<std::atomic<bool>>(false);

  auto holder = Task::spawn(ex, "holder", [mutex, holding]() -> Awaitable<void> {
    auto guard = co_await mutex->lock();
    *holding = true;
    co_await run_blocking([] { std::this_thread::sleep_for(2s); });
  });
  std::vector<Task> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(Task::spawn(ex, "waiter", [mutex]() -> Awaitable<void> {
      auto guard = co_await mutex->lock();
    }));
  }
  auto ticker = Task::spawn(ex, "ticker", [latest, holding]() -> Awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!*holding) co_await sleep_for(1ms);
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < 80; ++i) {  // 1.6 s, inside the holder's call
      due += kTick;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      const auto late = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - due);
      latest->store(std::max(latest->load(), static_cast<long long>(late.count())));
    }
  });

  auto all_end = [&]() -> Awaitable<bool> {
    if (co_await ticker.join() != TaskEnd::Completed) co_return false;
    if (co_await holder.join() != TaskEnd::Completed) co_return false;
    for (const Task& w : waiters)
      if (co_await w.join() != TaskEnd::Completed) co_return false;
    co_return true;
  };
  EXPECT_TRUE(rt->block_on(all_end()));
  EXPECT_LT(std::chrono::microseconds(latest->load()), kSlack);
}

}  // namespace
}  // namespace framlet

/*
 * Tests for Notify, the wake-up primitive awaited through wait, wait_for, wait_until and
 * async_wait. The cases cover these behaviours: a notify with no waiter is kept as a single
 * pending wake-up; a deadline ends a wait no sooner than it passes; a notify from a plain thread
 * ends a wait; waiters wake oldest first, one per notify; a cancelled wait leaves a later wake-up
 * in place; a wake-up stops the deadline timer. Each test runs its coroutines on a Harness and
 * requires run() to finish before its time limit with no errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/run_async.hpp"
#include "runtime/notify.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Harness;

TEST(Notify, KeepsOnePendingWakeUp) {
  Harness h;
  h.spawn([]() -> Awaitable<void> {
    Notify n;
    EXPECT_FALSE(co_await n.wait_for(0ms));
    n.notify();
    n.notify();
    n.notify();
    EXPECT_TRUE(co_await n.wait_for(0ms));
    EXPECT_FALSE(co_await n.wait_for(0ms)) << "three notifications without a waiter count as one";
    n.notify();
    co_await n.wait();  // ends at once
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
}

TEST(Notify, DeadlineEndsTheWaitNotEarlier) {
  Harness h;
  // Starts true so that the expectation below can only pass if wait_for actually returned false.
  bool woken = true;
  auto waited = 0ms;
  h.spawn([&]() -> Awaitable<void> {
    const auto start = Notify::Clock::now();
    woken = co_await Notify().wait_for(30ms);
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(Notify::Clock::now() - start);
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  EXPECT_FALSE(woken);
  // A 30ms deadline means the wait lasts at least 30ms, never less.
  EXPECT_GE(waited, 30ms);
}

TEST(Notify, WakeUpFromAnotherThreadEndsTheWait) {
  Harness h;
  Notify n;
  std::atomic<bool> waiting = false;
  bool woken = false;
  h.spawn([&]() -> Awaitable<void> {
    waiting = true;
    woken = co_await n.wait_until(Notify::Clock::now() + 30s);
  });
  // The notify may land before or during the wait. Either way woken must be true, because a
  // wake-up with no waiter is kept.
  std::thread notifier([&] {
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);
    n.notify();
  });
  const auto start = Notify::Clock::now();
  ASSERT_TRUE(h.run());
  notifier.join();
  EXPECT_TRUE(woken);
  // Well under the 30s deadline, so the notify ended the wait, not the timer.
  EXPECT_LT(Notify::Clock::now() - start, 10s);
}

TEST(Notify, WakesTheOldestWaiterOnePerNotification) {
  Harness h;
  Notify n;
  std::vector<int> woken;
  // One shared strand runs the three starts one at a time in spawn order. Waiters 1 and 2 are both
  // parked before the notifier runs.
  auto strand = asio::make_strand(h.ioc);
  for (int id : {1, 2}) {
    h.spawn_on(strand, [&, id]() -> Awaitable<void> {
      co_await n.wait();
      woken.push_back(id);
    });
  }
  h.spawn_on(strand, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    n.notify();
    co_await asio::post(ex, asio::use_awaitable);  // the woken waiter runs first
    EXPECT_EQ(woken, std::vector<int>{1});
    n.notify();
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
}

TEST(Notify, CancelledWaitConsumesNoWakeUp) {
  Harness h;
  h.spawn([]() -> Awaitable<void> {
    Notify n;
    asio::cancellation_signal signal;
    // The cancellation is posted so it runs only after async_wait has suspended with its slot
    // bound.
    asio::post(co_await asio::this_coro::executor, [&] { signal.emit(asio::cancellation_type::terminal); });
    auto [ec] = co_await n.async_wait(Notify::Clock::now() + 30s,
                                      asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(ec, asio::error::operation_aborted);
    n.notify();
    EXPECT_TRUE(co_await n.wait_for(0ms)) << "the wake-up stays for the next wait";
  });
  ASSERT_TRUE(h.run(4, 5s)) << "the cancelled wait's timer must not hold the context";
  EXPECT_TRUE(h.errors().empty());
}

TEST(Notify, WakeUpCancelsTheDeadlineTimer) {
  Harness h;
  Notify n;
  h.spawn([&]() -> Awaitable<void> {
    n.notify();
    EXPECT_TRUE(co_await n.wait_for(1h));
    // Posted so the notify arrives while the second one-hour wait is suspended, not before it.
    asio::post(co_await asio::this_coro::executor, [&] { n.notify(); });
    EXPECT_TRUE(co_await n.wait_for(1h));
  });
  // A timer left running would keep the context busy for an hour.
  ASSERT_TRUE(h.run(2, 5s));
  EXPECT_TRUE(h.errors().empty());
}

}  // namespace
}  // namespace framlet

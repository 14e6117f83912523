/*
 * Tests for Task, which runs a coroutine body on an executor under a name and keeps its end
 * (Completed, Cancelled or Failed) for any number of joiners. Each test spawns bodies onto a
 * Harness io_context and mostly gates them with a Notify that the test or another coroutine
 * signals, so that join, join_for, cancel and end are observed at known points. Cancellation comes
 * from plain threads as well as from coroutines. Escaping exceptions are checked through captured
 * log lines. Other tests cover dropped handles, the per-task strand, and captures kept across a
 * suspension.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "../support/run_async.hpp"
#include "logging/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Harness;

// Cleanup's destructor runs only when the frame unwinds, and the Notify is never signalled, so the
// flag shows that cancellation destroyed the frame.
Awaitable<void> wait_forever(Notify never, std::shared_ptr<bool> cleaned_up) {
  struct Cleanup {
    std::shared_ptr<bool> flag;
    ~Cleanup() { *flag = true; }
  } cleanup{std::move(cleaned_up)};
  co_await never.wait();
}

TEST(Task, CompletesAndAllJoinersSeeTheEnd) {
  Harness h;
  Notify go;
  auto task = Task::spawn(h.ioc.get_executor(), "worker", [go]() -> Awaitable<void> { co_await go.wait(); });
  std::atomic<int> joined = 0;
  for (int i = 0; i < 3; ++i) {
    h.spawn([&, task]() -> Awaitable<void> {
      EXPECT_EQ(co_await task.join(), TaskEnd::Completed);
      ++joined;
    });
  }
  h.spawn([&]() -> Awaitable<void> {
    // join_for gives nullopt when its time runs out before the task ends.
    EXPECT_EQ(co_await task.join_for(20ms), std::nullopt) << "still waiting for go";
    EXPECT_FALSE(task.is_finished());
    go.notify();
    EXPECT_EQ(co_await task.join_for(10s), TaskEnd::Completed);
    EXPECT_EQ(co_await task.join_for(0ms), TaskEnd::Completed) << "a finished task needs no waiting";
  });
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.errors().empty());
  EXPECT_EQ(joined, 3);
  EXPECT_EQ(task.end(), TaskEnd::Completed);
  EXPECT_EQ(task.name(), "worker");
}

TEST(Task, CancelFromAnotherThreadEndsTheWaitAndRunsCleanup) {
  Harness h;
  auto cleaned_up = std::make_shared<bool>(false);
  auto task = Task::spawn(h.ioc.get_executor(), "waiter", wait_forever(Notify(), cleaned_up));
  std::thread canceller([task] {
    std::this_thread::sleep_for(10ms);
    task.cancel();
  });
  // Captures log lines for the rest of the test, so a line written during cancellation would show.
  logging::testing::Capture log;
  ASSERT_TRUE(h.run());
  canceller.join();
  EXPECT_EQ(task.end(), TaskEnd::Cancelled);
  EXPECT_TRUE(*cleaned_up);
  EXPECT_TRUE(log.lines().empty()) << "a cancellation is no failure";
}

// The cancellation arrives while the body is busy and has nothing to cancel yet:
// it must end the wait the body enters next, not get lost.
TEST(Task, CancelDuringSynchronousWorkEndsTheNextWait) {
  Harness h;
  std::atomic<bool> busy = false;
  std::atomic<bool> cancelled = false;
  bool finished_work = false;
  auto task = Task::spawn(h.ioc.get_executor(), "busy", [&]() -> Awaitable<void> {
    busy = true;
    while (!cancelled) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    finished_work = true;
    co_await Notify().wait();  // never notified
    ADD_FAILURE() << "ran past the wait";
  });
  std::thread canceller([&] {
    while (!busy) std::this_thread::yield();
    task.cancel();
    cancelled = true;
  });
  ASSERT_TRUE(h.run(4, 5s));
  canceller.join();
  EXPECT_TRUE(finished_work);
  EXPECT_EQ(task.end(), TaskEnd::Cancelled);
}

TEST(Task, EscapingExceptionEndsThatTaskAloneAndIsLogged) {
  struct Case {
    const char* name;
    bool cancel;
    void (*raise)();
    TaskEnd end;
    const char* logged;  // nullptr: no log line
  };
  const Case cases[] = {
      {"runtime_error", false, [] { throw std::runtime_error("boom"); }, TaskEnd::Failed, "boom"},
      {"operation_aborted without cancel", false,
       [] { throw boost::system::system_error(asio::error::operation_aborted); }, TaskEnd::Failed, "canceled"},
      {"operation_aborted after cancel", true,
       [] { throw boost::system::system_error(asio::error::operation_aborted); }, TaskEnd::Cancelled, nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    logging::testing::Capture log;
    Notify go;
    auto bad = Task::spawn(h.ioc.get_executor(), "bad", [&c, go]() -> Awaitable<void> {
      // Turns off throwing on cancellation so the wait on go returns in the cancel case too, and
      // raise() then runs under either trigger; only a prior cancel() makes the same exception
      // count as Cancelled.
      co_await asio::this_coro::throw_if_cancelled(false);
      boost::system::error_code ignored;
      co_await go.async_wait(std::nullopt, asio::redirect_error(asio::use_awaitable, ignored));
      c.raise();
    });
    bool other_done = false;
    // Joins the failing task; it must complete either way, showing that the other task's end does
    // not spread to its joiner.
    auto good = Task::spawn(h.ioc.get_executor(), "good", [&]() -> Awaitable<void> {
      co_await bad.join();
      other_done = true;
    });
    if (c.cancel) bad.cancel();
    else go.notify();
    ASSERT_TRUE(h.run()) << c.name;
    EXPECT_EQ(bad.end(), c.end) << c.name;
    EXPECT_EQ(good.end(), TaskEnd::Completed) << c.name;
    EXPECT_TRUE(other_done) << c.name;
    const auto lines = log.matching("task ended by an uncaught exception");
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // The line carries the level, the target, the task's name and the exception's text.
      EXPECT_NE(lines[0].find("ERROR framlet::app:"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("task=\"bad\""), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

TEST(Task, DroppingTheHandleLetsTheTaskRunOn) {
  Harness h;
  Notify go;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The returned handle is discarded at once; the task still runs to its end.
  Task::spawn(h.ioc.get_executor(), "detached", [go, done]() -> Awaitable<void> {
    co_await go.wait();
    *done = true;
  });
  go.notify();
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(*done);
}

TEST(Task, CancelAfterTheEndChangesNothing) {
  Harness h;
  auto task = Task::spawn(h.ioc.get_executor(), "quick", []() -> Awaitable<void> { co_return; });
  ASSERT_TRUE(h.run());
  task.cancel();
  // The first run left the io_context stopped, so it must be restarted before running again.
  h.ioc.restart();
  ASSERT_TRUE(h.run());
  EXPECT_EQ(task.end(), TaskEnd::Completed);
}

TEST(Task, BodyRunsOnAStrandOfItsOwn) {
  Harness h;
  bool on_strand = false;
  auto task = Task::spawn(h.ioc.get_executor(), "strand", [&]() -> Awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // target() yields a non-null pointer only when the executor wraps exactly this strand type.
    const auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
    on_strand = strand != nullptr && strand->running_in_this_thread();
    // Racing two operations is what needs the strand on a multi-threaded context.
    for (int i = 0; i < 200; ++i) {
      asio::steady_timer a(ex, 0ms), b(ex, 0ms);
      // The || operator from awaitable_operators races both waits and cancels the loser, which
      // involves two completions on a context run by four threads.
      co_await (a.async_wait(asio::use_awaitable) || b.async_wait(asio::use_awaitable));
    }
  });
  ASSERT_TRUE(h.run(4));
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(task.end(), TaskEnd::Completed);
}

TEST(Task, FunctionObjectKeepsItsCapturesAcrossSuspensions) {
  Harness h;
  std::string seen;
  // The lambda is invoked at once, so local is gone before the body resumes; its copy lives in the
  // function object, not the coroutine frame, so spawn has to keep that object alive until the
  // body ends.
  Task task = [&] {
    std::string local = std::string(64, 'x');  // gone before the body resumes
    return Task::spawn(h.ioc.get_executor(), "captures", [local, &seen]() -> Awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      seen = local;
    });
  }();
  ASSERT_TRUE(h.run());
  EXPECT_EQ(seen, std::string(64, 'x'));
  EXPECT_EQ(task.end(), TaskEnd::Completed);
}

}  // namespace
}  // namespace framlet

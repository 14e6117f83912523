// The runtime: block_on on the calling thread, tasks on the workers, blocking
// work on the pool, and a shutdown that releases what suspended tasks own.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/run_async.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::make_runtime;

// Filled by where_things_run: the id of the thread each step ran on, plus whether
// Runtime::current() pointed at this runtime there; the test compares the ids with its own
// thread's.
struct Threads {
  std::thread::id block_on;
  std::thread::id task;
  std::thread::id blocking;
  bool current_in_block_on = false;
  bool current_in_task = false;
};

// Sets *current before its only return, and that pointer targets a field of the caller's Threads,
// which stays alive because the caller awaits this coroutine to its end.
Awaitable<std::thread::id> thread_of_task(Runtime* rt, bool* current) {
  *current = Runtime::current() == rt;
  co_return std::this_thread::get_id();
}

// Runs under block_on, so its first two lines see the calling thread; each co_spawn with
// use_awaitable then suspends it until the child ends on the workers or on the blocking pool, and
// it resumes with the child's thread id.
Awaitable<Threads> where_things_run(Runtime* rt) {
  Threads t;
  t.block_on = std::this_thread::get_id();
  t.current_in_block_on = Runtime::current() == rt;
  t.task = co_await asio::co_spawn(rt->context(), thread_of_task(rt, &t.current_in_task), asio::use_awaitable);
  t.blocking = co_await asio::co_spawn(
      rt->blocking_pool(), []() -> Awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
      asio::use_awaitable);
  co_return t;
}

TEST(Runtime, BlockOnRunsOnTheCallerAndTasksOnWorkers) {
  auto rt = make_runtime();
  EXPECT_GE(rt->worker_count(), 1u);
  // current() is null outside block_on, both before it and after it returns.
  EXPECT_EQ(Runtime::current(), nullptr);
  const Threads t = rt->block_on(where_things_run(rt.get()));
  EXPECT_EQ(t.block_on, std::this_thread::get_id());
  EXPECT_TRUE(t.current_in_block_on);
  EXPECT_NE(t.task, std::this_thread::get_id());
  EXPECT_TRUE(t.current_in_task);
  EXPECT_NE(t.blocking, std::this_thread::get_id());
  // The blocking pool is a set of threads apart from the workers that run ordinary tasks.
  EXPECT_NE(t.blocking, t.task);
  EXPECT_EQ(Runtime::current(), nullptr);
}

struct SessionThread {
  std::thread::id first;
  std::thread::id second;
  bool current = false;
  bool current_request_thread = false;
  bool workers_are_not_session = false;
};

// Spawns the same lambda twice on the request context; the lambda captures t by reference, which
// holds because each spawn is awaited before this frame goes on.
Awaitable<SessionThread> where_the_session_runs(Runtime* rt) {
  SessionThread t;
  auto on_session = [rt, &t]() -> Awaitable<std::thread::id> {
    t.current = Runtime::current() == rt;
    t.current_request_thread = Runtime::current_request_thread() == rt;
    co_return std::this_thread::get_id();
  };
  t.first = co_await asio::co_spawn(rt->request_context(), on_session, asio::use_awaitable);
  t.second = co_await asio::co_spawn(rt->request_context(), on_session, asio::use_awaitable);
  // A worker thread must not report itself as the request thread.
  auto on_worker = []() -> Awaitable<bool> { co_return Runtime::current_request_thread() == nullptr; };
  t.workers_are_not_session = co_await asio::co_spawn(rt->context(), on_worker, asio::use_awaitable);
  co_return t;
}

// The request context runs on one thread of its own: not the caller's, and
// the same every time; it and only it counts as the runtime's request thread.
TEST(Runtime, TheSessionContextRunsOnOneThreadOfItsOwn) {
  auto rt = make_runtime(2);
  EXPECT_EQ(Runtime::current_request_thread(), nullptr);
  const SessionThread t = rt->block_on(where_the_session_runs(rt.get()));
  EXPECT_NE(t.first, std::this_thread::get_id());
  // Equal ids on two separate spawns show the request context keeps to one thread.
  EXPECT_EQ(t.first, t.second);
  EXPECT_TRUE(t.current);
  EXPECT_TRUE(t.current_request_thread);
  EXPECT_TRUE(t.workers_are_not_session);
}

Awaitable<int> answer(int v) { co_return v; }
Awaitable<void> fail() {
  throw std::runtime_error("boom");
  co_return;
}
// Needs a real suspension on a timer, so block_on must drive the timer to completion and not only
// run ready work.
Awaitable<std::string> text_after_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return "done";
}

TEST(Runtime, BlockOnGivesResultsRepeatedlyAndRethrows) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->block_on(answer(7)), 7);
  EXPECT_EQ(rt->block_on(text_after_timer()), "done");
  EXPECT_THROW(rt->block_on(fail()), std::runtime_error);
  EXPECT_EQ(rt->block_on(answer(8)), 8);  // usable after a failed run
}

// Sets its flag when destroyed: stands for a child process or descriptor a
// suspended task owns.
class Owned {
 public:
  explicit Owned(std::atomic<int>* released) : released_(released) {}
  ~Owned() { ++*released_; }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

 private:
  std::atomic<int>* released_;
};

// The shared_ptr lives in the coroutine frame, so the Owned is released only when that frame is
// destroyed; the one-hour timer means that, within a test, it is destroyed only by shutdown.
// started is counted after the timer exists and before the suspension.
Awaitable<void> sleep_forever(std::shared_ptr<Owned> owned, std::atomic<int>* started) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  ++*started;
  co_await timer.async_wait(asio::use_awaitable);
  (void)owned;
}

// Starts five sleepers: three on the workers, one on the request context and one on block_on's own
// context. It then polls every millisecond until all five have counted themselves, so every one is
// suspended before block_on returns.
Awaitable<void> start_sleepers(Runtime* rt, std::atomic<int>* released, std::atomic<int>* started) {
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(rt->context(), sleep_forever(std::make_shared<Owned>(released), started), asio::detached);
  asio::co_spawn(rt->request_context(), sleep_forever(std::make_shared<Owned>(released), started), asio::detached);
  // One more suspended on the caller's own context.
  asio::co_spawn(co_await asio::this_coro::executor,
                 sleep_forever(std::make_shared<Owned>(released), started), asio::detached);
  asio::steady_timer wait(co_await asio::this_coro::executor);
  while (started->load() < 5) {
    wait.expires_after(1ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

TEST(Runtime, ShutdownDestroysSuspendedTasks) {
  std::atomic<int> released = 0;
  std::atomic<int> started = 0;
  auto rt = make_runtime();
  rt->block_on(start_sleepers(rt.get(), &released, &started));
  // All five frames still exist here, including the one on block_on's context, which outlives the
  // block_on call that spawned it.
  EXPECT_EQ(released.load(), 0);
  const auto begin = std::chrono::steady_clock::now();
  rt.reset();
  // The frames are destroyed during reset, so by the time it returns all five Owned destructors
  // have run; the time bound shows shutdown does not wait out the one-hour timers.
  EXPECT_EQ(released.load(), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

Awaitable<void> throw_soon() {
  throw std::runtime_error("task failure");
  co_return;
}

TEST(Runtime, ATaskThatFailsEndsAlone) {
  auto rt = make_runtime();
  // Spawns one more failing task than there are workers.
  for (std::size_t i = 0; i < rt->worker_count() + 1; ++i) asio::co_spawn(rt->context(), throw_soon(), asio::detached);
  // Every worker is still there to run later work.
  std::atomic<int> ran = 0;
  for (std::size_t i = 0; i < 4 * rt->worker_count(); ++i)
    asio::co_spawn(rt->context(), [&ran]() -> Awaitable<void> { ++ran; co_return; }, asio::detached);
  EXPECT_EQ(rt->block_on(answer(1)), 1);
  // Detached tasks finish on their own schedule, so the count is polled for up to ten seconds
  // instead of read once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ran.load() < static_cast<int>(4 * rt->worker_count()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), static_cast<int>(4 * rt->worker_count()));
}

TEST(Runtime, BuildsTheWorkersAskedFor) {
  for (std::size_t n : {1u, 3u}) EXPECT_EQ(make_runtime(n)->worker_count(), n);
}

Awaitable<void> never_ends() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

// Leaves six tasks behind: the first is joined and has completed; the other five are suspended on
// a timer or on a Notify that nobody else holds, spread over the workers, block_on's context and
// the request context.
Awaitable<void> spawn_kept_tasks(Runtime* rt, std::vector<Task>* kept) {
  const auto workers = rt->context().get_executor();
  Task finished = Task::spawn(workers, "finished", []() -> Awaitable<void> { co_return; });
  co_await finished.join();
  kept->push_back(finished);
  // Passing the awaitable never_ends() directly instead of a function object is another form spawn
  // accepts.
  kept->push_back(Task::spawn(workers, "on a timer", never_ends()));
  kept->push_back(Task::spawn(workers, "on a notify", []() -> Awaitable<void> { co_await Notify().wait(); }));
  kept->push_back(Task::spawn(co_await asio::this_coro::executor, "on the caller", never_ends()));
  const auto session = rt->request_context().get_executor();
  kept->push_back(Task::spawn(session, "session, on a timer", never_ends()));
  kept->push_back(Task::spawn(session, "session, on a notify", []() -> Awaitable<void> { co_await Notify().wait(); }));
  // 20ms gives the spawned bodies time to reach their suspensions on the other threads before
  // block_on returns.
  asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);  // every task is suspended by now
  co_await settle.async_wait(asio::use_awaitable);
}

// A handle kept past the runtime: its task's strand belonged to a context that
// is gone, and neither cancelling nor dropping the handle may touch it (the
// sanitizer build reports a use after free otherwise).
TEST(Runtime, TaskHandlesMayOutliveTheRuntime) {
  // Declared outside the runtime's scope so the handles outlive it.
  std::vector<Task> kept;
  {
    auto rt = make_runtime();
    rt->block_on(spawn_kept_tasks(rt.get(), &kept));
  }
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept[0].end(), TaskEnd::Completed);
  // Tasks that were still suspended at shutdown have no recorded end: their frames were destroyed
  // without completing, being cancelled or failing.
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].end(), std::nullopt) << kept[i].name();
  for (const Task& t : kept) t.cancel();  // nothing to cancel any more
  kept.clear();
}

}  // namespace
}  // namespace framlet

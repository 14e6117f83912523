// run_blocking: the call runs on the blocking pool, the caller resumes on its
// own strand, and a cancelled or shut-down caller never cuts the call short.
#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/run_async.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Harness;

using test::make_runtime;

// Tasks run on strands of any_io_executor, the harness's on strands of the
// io_context's own executor.
bool on_my_strand(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  return false;
}

struct Where {
  bool call_on_caller_strand = true;
  bool call_in_runtime = true;
  bool resumed_on_strand = false;
  bool resumed_in_runtime = false;
};

// Checks where the call ran and where the caller resumed, from a task on `ex`.
Awaitable<Where> where_it_runs() {
  const auto ex = co_await asio::this_coro::executor;
  Runtime* const rt = Runtime::current();
  Where w;
  w.call_on_caller_strand = co_await run_blocking([&] { return on_my_strand(ex); });
  w.call_in_runtime = co_await run_blocking([&] { return Runtime::current() != nullptr; });
  w.resumed_on_strand = on_my_strand(ex);
  w.resumed_in_runtime = Runtime::current() == rt;
  co_return w;
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersStrand) {
  // In a runtime: on its pool, never on a worker.
  auto rt = make_runtime(2);
  auto task_where = std::make_shared<Where>();
  auto task = Task::spawn(rt->context().get_executor(), "where",
                          [task_where]() -> Awaitable<void> { *task_where = co_await where_it_runs(); });
  EXPECT_EQ(rt->block_on(task.join()), TaskEnd::Completed);
  EXPECT_FALSE(task_where->call_on_caller_strand);
  EXPECT_FALSE(task_where->call_in_runtime) << "a worker ran the blocking call";
  EXPECT_TRUE(task_where->resumed_on_strand);
  EXPECT_TRUE(task_where->resumed_in_runtime);

  // Outside a runtime: on the process's fallback pool.
  const Where bare = test::run_async([] { return where_it_runs(); });
  EXPECT_FALSE(bare.call_on_caller_strand);
  EXPECT_TRUE(bare.resumed_on_strand);
}

TEST(RunBlocking, GivesTheResultOrRethrows) {
  EXPECT_EQ(test::run_async([] { return run_blocking([] { return std::string("result"); }); }), "result");
  // Move-only results.
  EXPECT_EQ(*test::run_async([] { return run_blocking([] { return std::make_unique<int>(7); }); }), 7);
  bool ran = false;
  test::run_async([&]() -> Awaitable<bool> {
    co_await run_blocking([&] { ran = true; });
    co_return true;
  });
  EXPECT_TRUE(ran);
  EXPECT_THROW(test::run_async([] { return run_blocking([]() -> int { throw std::runtime_error("in the call"); }); }),
               std::runtime_error);
}

// A cancellation that arrives while the call runs waits for its end: the call
// is never cut short, its result reaches the caller, and the next wait ends
// the task.
TEST(RunBlocking, CancellationWaitsForTheCallsEnd) {
  for (int round = 0; round < 20; ++round) {
    Harness h;
    std::atomic<bool> calling = false;
    std::atomic<bool> call_ended = false;
    auto got = std::make_shared<int>(0);
    auto task = Task::spawn(h.ioc.get_executor(), "caller", [&, got]() -> Awaitable<void> {
      *got = co_await run_blocking([&] {
        calling = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
        call_ended = true;
        return 42;
      });
      co_await Notify().wait();  // never notified: the cancellation ends it
      ADD_FAILURE() << "ran past the wait";
    });
    std::thread canceller([&] {
      while (!calling) std::this_thread::yield();
      task.cancel();
    });
    ASSERT_TRUE(h.run(2, 10s)) << round;
    canceller.join();
    EXPECT_TRUE(call_ended) << round;
    EXPECT_EQ(*got, 42) << round;
    EXPECT_EQ(task.end(), TaskEnd::Cancelled) << round;
  }
}

// The runtime's end while a call runs: the destructor waits for the call,
// then destroys the caller's frame with what it owns.
TEST(RunBlocking, RuntimeEndWaitsForARunningCall) {
  std::atomic<bool> calling = false;
  std::atomic<bool> call_ended = false;
  std::weak_ptr<int> owned;
  {
    auto rt = make_runtime(1);
    auto held = std::make_shared<int>(0);
    owned = held;
    Task::spawn(rt->context().get_executor(), "caller", [&, held]() -> Awaitable<void> {
      co_await run_blocking([&] {
        calling = true;
        std::this_thread::sleep_for(300ms);
        call_ended = true;
      });
      co_await Notify().wait();
    });
    held.reset();
    while (!calling) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(call_ended);
  EXPECT_TRUE(owned.expired()) << "the caller's frame outlived the runtime";
}

}  // namespace
}  // namespace framlet

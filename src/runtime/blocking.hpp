#pragma once
// Blocking calls from a task without parking a worker: run_blocking runs the
// call on the runtime's blocking pool and resumes the caller on its own
// executor (its strand), so the few workers keep serving the other tasks while
// a flush, a copy, a stat loop or a name lookup takes its time.
//
// - The call always runs to its end: cancelling the awaiting task does not
//   interrupt it (file work is never cut in half); the task gets the call's
//   result and sees the cancellation at its next wait. The cancellation is
//   kept away from the pool's coroutine: it would reach it on another pool
//   thread while the call runs, and its end would throw on the pool, which
//   terminates the process.
// - At the runtime's end, the destructor waits for a running call to end.
// - An exception the call throws is rethrown in the caller.
// - Never hold a std::mutex across the co_await; an AsyncMutex guard is made
//   for it: its holder may run file work here and resume on its strand.
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace framlet {

// The executor of the current runtime's blocking pool. Outside a runtime (unit
// tests that drive a bare io_context) a small pool shared by the process
// serves instead.
boost::asio::any_io_executor blocking_executor();

// Runs `fn()` on the blocking pool; gives its result on the caller's executor.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto body = [fn = std::move(fn)]() mutable -> Awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  };
  co_return co_await boost::asio::co_spawn(
      blocking_executor(), std::move(body),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace framlet

#pragma once
// A task: a coroutine started on a strand of its own, with a handle to cancel it
// and to wait for its end.
//
// - The body runs on asio::make_strand(ex); objects it creates with
//   co_await this_coro::executor (timers, pipes) live on that strand, so the
//   body may combine operations (a || b) even on a multi-threaded io_context.
// - cancel() may be called from any thread. It takes effect when the body next
//   waits: the operation it waits on ends with system_error(operation_aborted).
//   An operation that had already completed by then still gives its result (a
//   received item is not lost), and the next co_await throws instead. A body
//   that must clean up catches the exception, or uses
//   this_coro::throw_if_cancelled(false) and as_tuple.
// - An exception that escapes the body ends that task alone; it is logged at
//   ERROR, except the operation_aborted of a cancelled task.
// - Dropping a handle neither cancels nor waits: the task runs on. The shutdown
//   cancels the tasks it must stop explicitly and leaves a task whose time limit
//   ran out running, and tasks nobody waits for (a stderr reader, a request) are
//   simply started and dropped. Copies of a handle refer to the same task.
// - A handle may outlive its context (the Runtime): the context's end makes the
//   task let go of its strand; cancel() does nothing then, and a task that was
//   still running then stays unfinished (end() gives nullopt).
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace framlet {

// The executor below a strand (the executor itself when it is none), so that
// tasks started from inside a task get strands of their own on the runtime
// instead of being nested in the starting task's strand.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex);

enum class TaskEnd {
  Completed,  // the body returned
  Cancelled,  // the body ended with operation_aborted after cancel()
  Failed,     // the body ended with an exception (logged)
};

class Task {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `body` on a new strand of `ex`. `name` appears in the log line of a failure.
  static Task spawn(const boost::asio::any_io_executor& ex, std::string name, Awaitable<void> body);

  // The same with a function object called on the task's strand; it is kept
  // alive, with its captures, until the coroutine it returns has ended.
  template <class F>
    requires std::is_invocable_r_v<Awaitable<void>, F&>
  static Task spawn(const boost::asio::any_io_executor& ex, std::string name, F body) {
    return spawn(ex, std::move(name), call(std::move(body)));
  }

  // Asks the task to stop at its next wait; nothing once it has ended.
  void cancel() const;
  // True once the body has ended, however it ended.
  bool is_finished() const;
  // How the task ended; nullopt while it runs.
  std::optional<TaskEnd> end() const;
  const std::string& name() const;

  // Waits for the end of the task; cancellable (the task itself runs on).
  // A task must not wait for itself.
  Awaitable<TaskEnd> join() const;
  // Waits at most `limit`: nullopt when the task still runs then.
  Awaitable<std::optional<TaskEnd>> join_for(Clock::duration limit) const;

 private:
  struct State;
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

  template <class F>
  static Awaitable<void> call(F body) {
    co_await std::invoke(body);
  }

  std::shared_ptr<State> state_;
};

}  // namespace framlet

#pragma once
// The machinery the runtime's primitives (channels, wake-up notifications, the
// end of a task) share to keep a suspended operation: its type-erased completion
// handler with the executor it completes on.
//
// - Completions are always posted to the handler's executor, never run inside
//   the call that triggered them: no lock of ours is held while user code runs,
//   and a sender never runs its receiver's coroutine on its own thread.
// - A parked handler owns its coroutine frame, and that frame usually owns the
//   object it waits on: a cycle that nothing completes once the context stops.
//   So every object that parks handlers enrols with a service of the handler's
//   context; the context's shutdown asks it to destroy the handlers it still
//   keeps, as the context does with its own pending operations. That is what
//   lets the end of the process destroy the frames of tasks still waiting and
//   with them whatever they own.
//
// Asio 1.81 quirks handled here: the executor is captured as any_io_executor at
// initiation (the any_completion_executor of an any_completion_handler ignores
// blocking.never and runs inline); parked handlers live in std::list and move
// between lists by splice (any_completion_handler's move assignment recurses).
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace framlet {
namespace detail {

// An object that keeps parked handlers.
class Parking {
 public:
  // Destroys, without running them, the parked handlers that complete on `ctx`.
  virtual void abandon(boost::asio::execution_context& ctx) = 0;

 protected:
  ~Parking() = default;
};

// Registers `self` with the shutdown service of the context of `ex`, once.
void enrol(const boost::asio::any_io_executor& ex, const std::weak_ptr<Parking>& self);

// True when `ex` belongs to `ctx`.
bool belongs_to(const boost::asio::any_io_executor& ex, const boost::asio::execution_context& ctx);

// A suspended operation.
template <class Signature>
struct Parked {
  std::uint64_t id = 0;
  boost::asio::any_io_executor executor;  // holds work on its context until completion
  boost::asio::any_completion_handler<Signature> handler;
};

// The executor a handler completes on, counted as outstanding work until then.
template <class Handler>
boost::asio::any_io_executor completion_executor(const Handler& handler) {
  static_assert(!std::is_same_v<boost::asio::associated_executor_t<Handler>, boost::asio::system_executor>,
                "the completion handler needs an executor of its own (use_awaitable, bind_executor)");
  return boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
                             boost::asio::execution::outstanding_work.tracked);
}

// Posts the completion of `parked` with `args` to its executor.
template <class Signature, class... Args>
void complete(Parked<Signature>&& parked, Args&&... args) {
  boost::asio::post(parked.executor,
                    [handler = std::move(parked.handler), ... args = std::forward<Args>(args)]() mutable {
                      handler.get_cancellation_slot().clear();
                      std::move(handler)(std::move(args)...);
                    });
}

// Runs `on_cancel` when the handler's cancellation slot is signalled. The slot is
// signalled on the handler's executor, like every Asio cancellation.
template <class Signature, class F>
void on_cancel(boost::asio::any_completion_handler<Signature>& handler, F on_cancel) {
  auto slot = handler.get_cancellation_slot();
  if (!slot.is_connected()) return;
  slot.assign([f = std::move(on_cancel)](boost::asio::cancellation_type type) mutable {
    if (type != boost::asio::cancellation_type::none) f();
  });
}

// The state behind a wake-up notification and behind the end of a task: a queue
// of waiters with an optional deadline each. `notify_one` wakes the oldest
// waiter, or keeps one pending wake-up when none waits; `set` wakes every waiter
// and makes every later wait end at once.
class Signal final : public std::enable_shared_from_this<Signal>, public Parking {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();

  void notify_one();
  void set();

  // void(error_code): success when woken (or already set, or a wake-up was
  // pending); asio::error::timed_out once `deadline` has passed;
  // asio::error::operation_aborted when cancelled through the handler's slot.
  template <class Token>
  auto async_wait(std::optional<Clock::time_point> deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler, std::optional<Clock::time_point> deadline) {
          auto ex = completion_executor(handler);
          self->start(std::move(ex), Handler(std::move(handler)), deadline);
        },
        token, deadline);
  }

  void abandon(boost::asio::execution_context& ctx) override;

 private:
  struct Timer;
  struct Waiter {
    Parked<void(boost::system::error_code)> parked;
    std::shared_ptr<Timer> timer;  // only with a deadline
  };

  void start(boost::asio::any_io_executor ex, Handler handler, std::optional<Clock::time_point> deadline);
  void finish(std::uint64_t id, boost::system::error_code ec);
  static void wake(std::list<Waiter>& waiters, boost::system::error_code ec);

  mutable std::mutex mutex_;
  std::list<Waiter> waiters_;
  bool pending_ = false;
  bool set_ = false;
  std::uint64_t next_id_ = 0;
};

}  // namespace detail
}  // namespace framlet

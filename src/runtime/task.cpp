#include "runtime/task.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "runtime/waiting.hpp"

namespace framlet {
namespace {
namespace asio = boost::asio;
constexpr int kRunning = -1;
}  // namespace

struct Task::State {
  State(std::string n, asio::strand<asio::any_io_executor> s) : name(std::move(n)), strand(std::move(s)) {}

  const std::string name;
  const asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted only on the strand: emit is not thread-safe
  std::atomic<bool> cancel_requested{false};
  std::atomic<int> end{kRunning};  // a TaskEnd once finished
  const std::shared_ptr<detail::Signal> done = std::make_shared<detail::Signal>();

  static void finish(const std::shared_ptr<State>& state, const std::exception_ptr& error) {
    state->end.store(static_cast<int>(state->end_of(error)), std::memory_order_release);
    state->done->set();
    // The coroutine's frames still refer to the cancellation signal until they
    // are gone, which happens right after this handler on the same strand.
    asio::post(state->strand, [state] {});
  }

  TaskEnd end_of(const std::exception_ptr& error) const {
    if (!error) return TaskEnd::Completed;
    std::string what;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && cancel_requested.load()) return TaskEnd::Cancelled;
      what = e.what();
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "an exception that is not a std::exception";
    }
    LOG_ERROR("framlet::app", "task ended by an uncaught exception", logging::text("task", name),
              logging::display("error", what));
    return TaskEnd::Failed;
  }

  static asio::awaitable<TaskEnd> join(std::shared_ptr<State> state) {
    co_await state->done->async_wait(std::nullopt, asio::use_awaitable);
    co_return static_cast<TaskEnd>(state->end.load(std::memory_order_acquire));
  }

  static asio::awaitable<std::optional<TaskEnd>> join_for(std::shared_ptr<State> state, Clock::duration limit) {
    boost::system::error_code ec;
    co_await state->done->async_wait(Clock::now() + limit, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::timed_out) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);  // the waiter was cancelled
    co_return static_cast<TaskEnd>(state->end.load(std::memory_order_acquire));
  }
};

Task Task::spawn(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> body) {
  auto state = std::make_shared<State>(std::move(name), asio::make_strand(ex));
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              asio::bind_executor(state->strand, [state](std::exception_ptr error) {
                                                State::finish(state, error);
                                              })));
  return Task(std::move(state));
}

void Task::cancel() const {
  state_->cancel_requested.store(true);
  asio::post(state_->strand, [state = state_] {
    if (state->end.load(std::memory_order_acquire) == kRunning) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::is_finished() const { return state_->end.load(std::memory_order_acquire) != kRunning; }

std::optional<TaskEnd> Task::end() const {
  const int end = state_->end.load(std::memory_order_acquire);
  if (end == kRunning) return std::nullopt;
  return static_cast<TaskEnd>(end);
}

const std::string& Task::name() const { return state_->name; }

asio::awaitable<TaskEnd> Task::join() const { return State::join(state_); }

asio::awaitable<std::optional<TaskEnd>> Task::join_for(Clock::duration limit) const {
  return State::join_for(state_, limit);
}

}  // namespace framlet

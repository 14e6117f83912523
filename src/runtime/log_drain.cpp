/*
 * Keeps a logging output's backlog moving from a coroutine on the runtime's request context, and
 * ties that coroutine's life to a LogDrain handle. start spawns drain_output, then attaches a
 * callback to the output that notifies a Notify the coroutine shares. The coroutine calls drain()
 * and, when it returns true, sleeps until that wake-up. Otherwise it waits until a duplicate of
 * the output's descriptor is writable, or for 50 ms when there is no such descriptor. The
 * destructor detaches the callback and then cancels the task.
 */
#include "runtime/log_drain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "logging/log.hpp"
#include "logging/output.hpp"
#include "runtime/notify.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;

constexpr auto kRetryPeriod = std::chrono::milliseconds(50);

Awaitable<void> drain_output(logging::Output& output, Notify wake) {
  const auto ex = co_await asio::this_coro::executor;
  // A copy of the output's own descriptor for the event loop; the output
  // keeps writing through the original.
  asio::posix::stream_descriptor writable(ex);
  if (const int own = output.wait_descriptor(); own >= 0) {
    // A duplicate, so closing `writable` never closes the output's own descriptor; the minimum of
    // 3 keeps it off standard input, output and error, and CLOEXEC keeps it out of spawned
    // children.
    if (const int copy = ::fcntl(own, F_DUPFD_CLOEXEC, 3); copy >= 0) {
      boost::system::error_code ec;
      writable.assign(copy, ec);
      // On failure `writable` stays closed, so the loop retries by timer.
      if (ec) ::close(copy);
    }
  }
  asio::steady_timer retry(ex);
  for (;;) {
    if (output.drain()) {
      // A notify that lands between drain() and this wait is kept pending, so the wait ends at
      // once and no backlog is missed.
      co_await wake.wait();
      continue;
    }
    if (writable.is_open()) {
      boost::system::error_code ec;
      co_await writable.async_wait(asio::posix::descriptor_base::wait_write,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) continue;
      // Once closed, later turns skip the descriptor wait and go straight to the timer.
      writable.close(ec);  // not a descriptor the event loop can wait on: retry by time
    }
    retry.expires_after(kRetryPeriod);
    co_await retry.async_wait(asio::use_awaitable);
  }
}

}  // namespace

LogDrain LogDrain::start(Runtime& runtime) {
  logging::Output* output = logging::console_output();
  if (output == nullptr) return LogDrain(nullptr, std::nullopt);
  return start(runtime, *output);
}

LogDrain LogDrain::start(Runtime& runtime, logging::Output& output) {
  // The coroutine and the attached callback each hold a copy; copies share one signal.
  const Notify wake;
  Task task = Task::spawn(runtime.request_context().get_executor(), "log drain", drain_output(output, wake));
  output.attach([wake] { wake.notify(); });
  return LogDrain(&output, std::move(task));
}

// The moved-from handle has no output and no task, so its destructor does nothing.
LogDrain::LogDrain(LogDrain&& other) noexcept
    : output_(std::exchange(other.output_, nullptr)), task_(std::exchange(other.task_, std::nullopt)) {}

LogDrain::~LogDrain() {
  if (output_ != nullptr) output_->detach();
  if (task_) task_->cancel();
}

}  // namespace framlet

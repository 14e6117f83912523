/*
 * Notify is a handle over a shared detail::Signal, and each method forwards to it. Waits run in
 * free coroutines that take the shared_ptr by value, so a wait keeps the signal alive even if its
 * Notify is destroyed. wait_on_until turns timed_out into false and rethrows any other error, such
 * as a cancellation, as system_error.
 */
#include "runtime/notify.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "units/units.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;

// The coroutines hold the shared state, not the Notify they were called on.
Awaitable<void> wait_on(std::shared_ptr<detail::Signal> signal) {
  co_await signal->async_wait(std::nullopt, asio::use_awaitable);
}

Awaitable<bool> wait_on_until(std::shared_ptr<detail::Signal> signal, Notify::Clock::time_point deadline) {
  boost::system::error_code ec;
  co_await signal->async_wait(deadline, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::timed_out) co_return false;
  if (ec) throw boost::system::system_error(ec);  // cancelled
  co_return true;
}

}  // namespace

Notify::Notify() : signal_(std::make_shared<detail::Signal>()) {}

void Notify::notify() const { signal_->notify_one(); }

Awaitable<void> Notify::wait() const { return wait_on(signal_); }

Awaitable<bool> Notify::wait_until(Clock::time_point deadline) const { return wait_on_until(signal_, deadline); }

Awaitable<bool> Notify::wait_for(Clock::duration limit) const {
  // The deadline is fixed at the call, not when the awaitable is first awaited: with a 2 s limit
  // it is now plus 2 s.
  return wait_on_until(signal_, deadline_after(Clock::now(), limit));
}

}  // namespace framlet

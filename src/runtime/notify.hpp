#pragma once
// A wake-up notification that keeps at most one pending wake-up.
//
// notify() never blocks and may be called from any thread: it wakes the oldest
// waiter, or, when nobody waits, leaves one wake-up pending for the next wait
// (several notifications before that wait count as one). Copies share the same
// notification, and compare equal.
//
// Waiting for the first of several sources without losing items: poll each
// source (Receiver::try_receive, OneshotReceiver::try_receive, a deadline) in the
// order the loop wants, and only when none is ready wait on a Notify that every
// source signals (Receiver::set_notify). Anything that arrives after the poll
// leaves a pending wake-up, so the wait ends at once and the next poll sees it.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/waiting.hpp"

namespace framlet {

class Notify {
 public:
  using Clock = std::chrono::steady_clock;

  Notify();

  void notify() const;

  // Whether both are the same notification (one a copy of the other).
  bool operator==(const Notify&) const = default;

  // Ends at the next wake-up (at once when one is pending). Cancellable: a
  // cancelled wait ends with operation_aborted and consumes no wake-up.
  Awaitable<void> wait() const;
  // Like wait(), but ends by `deadline` at the latest: true when woken, false
  // when the deadline came first.
  Awaitable<bool> wait_until(Clock::time_point deadline) const;
  Awaitable<bool> wait_for(Clock::duration limit) const;

  // The same with a completion token: void(error_code), error::timed_out at the
  // deadline, error::operation_aborted when cancelled.
  template <class Token>
  auto async_wait(std::optional<Clock::time_point> deadline, Token&& token) const {
    return signal_->async_wait(deadline, std::forward<Token>(token));
  }

 private:
  template <class T>
  friend class WatchReader;

  explicit Notify(std::shared_ptr<detail::Signal> signal) : signal_(std::move(signal)) {}

  std::shared_ptr<detail::Signal> signal_;
};

}  // namespace framlet

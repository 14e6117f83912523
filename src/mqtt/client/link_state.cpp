// The link state shared by the pump and everyone who publishes.
#include <algorithm>

#include "mqtt/client/client.hpp"

namespace framlet {

// Stays true after a disconnect, so first_connection_due stops offering a deadline once any
// connection was made.
void LinkState::set_connected(bool connected) {
  if (connected) ever_connected_.store(true, std::memory_order_release);
  // A new link, or none: how long the last one took nothing says nothing now.
  found_room();
  // Wakes only on a change, so a second false, as after DisconnectSent and then the pump's end,
  // wakes no one twice.
  if (connected_.exchange(connected, std::memory_order_acq_rel) != connected) wake();
}

void LinkState::await_first_connection_until(Clock::time_point by) {
  first_connection_by_.store(by.time_since_epoch().count(), std::memory_order_release);
  wake();
}

std::optional<LinkState::Clock::time_point> LinkState::first_connection_due() const {
  if (ever_connected_.load(std::memory_order_acquire)) return std::nullopt;
  const Clock::time_point by{Clock::duration(first_connection_by_.load(std::memory_order_acquire))};
  // A deadline of time_point::min() counts as none having been set.
  if (by == Clock::time_point::min()) return std::nullopt;
  return by;
}

void LinkState::end_waits_by(Clock::time_point by) {
  waits_end_.store(by.time_since_epoch().count(), std::memory_order_release);
  wake();
}

LinkState::Clock::time_point LinkState::no_room_since(Clock::time_point now) {
  Clock::rep expected = kNoStall;
  // Only the first stall stores its time; later callers get that earlier stamp, so a stall at t=10
  // and another at t=12 both measure from 10.
  if (no_room_since_.compare_exchange_strong(expected, now.time_since_epoch().count(), std::memory_order_acq_rel))
    return now;
  return Clock::time_point{Clock::duration(expected)};
}

void LinkState::found_room() { no_room_since_.store(kNoStall, std::memory_order_release); }

LinkState::Clock::time_point LinkState::waits_end() const {
  return Clock::time_point{Clock::duration(waits_end_.load(std::memory_order_acquire))};
}

void LinkState::ask_disconnect() {
  // Only the first ask wakes the waiters.
  if (!disconnect_asked_.exchange(true, std::memory_order_acq_rel)) wake();
}

void LinkState::add_notify(Notify notify) {
  std::lock_guard lock(mutex_);
  // Watchers compare by equality, so one added twice is held once.
  if (std::ranges::find(notifies_, notify) == notifies_.end()) notifies_.push_back(std::move(notify));
}

void LinkState::remove_notify(const Notify& notify) {
  std::lock_guard lock(mutex_);
  std::erase(notifies_, notify);
}

void LinkState::wake() const {
  std::vector<Notify> notifies;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so the notify calls run without mutex_ held.
    notifies = notifies_;
  }
  for (const Notify& notify : notifies) notify.notify();
}

}  // namespace framlet

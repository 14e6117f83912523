#include "app/sweeper.hpp"

#include <algorithm>
#include <chrono>

#include "service/services.hpp"

namespace framlet {

namespace {

// The longest wait the steady clock can take without overflowing, with room
// to spare; the configuration puts no upper bound on the interval.
constexpr std::uint64_t kLongestWaitS = 30ull * 365 * 24 * 3600;

std::chrono::seconds wait_of(std::uint64_t interval_s) {
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(interval_s, kLongestWaitS)));
}

}  // namespace

Awaitable<void> sweep_periodically(std::shared_ptr<const ServiceState> state, Notify sweep_wake) {
  for (;;) {
    // What was evicted has been logged and announced by the sweep itself.
    (void)co_await sweep(*state);
    const std::chrono::seconds interval = wait_of(state->retention->get().sweep_interval_s);
    (void)co_await sweep_wake.wait_for(interval);
  }
}

}  // namespace framlet

#include "app/sweeper.hpp"

#include "service/services.hpp"
#include "units/units.hpp"

namespace framlet {

Awaitable<void> sweep_periodically(std::shared_ptr<const ServiceState> state, Notify sweep_wake) {
  while (!state->sweeps_stop.stop_requested()) {
    // What was evicted has been logged and announced by the sweep itself.
    (void)co_await sweep(*state);
    if (state->sweeps_stop.stop_requested()) break;
    // Cut at the far limit: the configuration puts no upper bound on it.
    const auto interval = limit_from_seconds(state->retention->get().sweep_interval_s);
    (void)co_await sweep_wake.wait_for(interval);
  }
}

}  // namespace framlet

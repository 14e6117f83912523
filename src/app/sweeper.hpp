#pragma once
// The periodic retention sweeper: one sweep as soon as it starts, then one
// after every `retention.sweep_interval_s` seconds or as soon as it is woken,
// whichever comes first. The interval is read anew before every wait, so a
// reloaded value applies from the next wait on; it counts from the end of the
// previous sweep, and missed intervals are not made up. A wake-up that comes
// while a sweep runs stays pending and ends the next wait at once.
//
// It is stopped, never cancelled: the shutdown raises the state's
// `sweeps_stop` and wakes it, and it ends at the next boundary between two
// steps (a sweep's eviction with its recount, line and event is one step),
// so nothing it deleted goes unreported and nothing is deleted after it ends.
#include <memory>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "service/state.hpp"

namespace framlet {

// Runs until `state->sweeps_stop` is raised and `sweep_wake` woken, then ends
// after the step in progress.
Awaitable<void> sweep_periodically(std::shared_ptr<const ServiceState> state, Notify sweep_wake);

}  // namespace framlet

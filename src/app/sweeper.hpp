#pragma once
// The periodic retention sweeper: one sweep as soon as it starts, then one
// after every `retention.sweep_interval_s` seconds or as soon as it is woken,
// whichever comes first. The interval is read anew before every wait, so a
// reloaded value applies from the next wait on; it counts from the end of the
// previous sweep, and missed intervals are not made up. A wake-up that comes
// while a sweep runs stays pending and ends the next wait at once.
#include <memory>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "service/state.hpp"

namespace framlet {

// Runs until cancelled; the cancellation takes effect while it waits (for the
// interval, the wake-up or the store's lock).
Awaitable<void> sweep_periodically(std::shared_ptr<const ServiceState> state, Notify sweep_wake);

}  // namespace framlet

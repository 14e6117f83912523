#pragma once
// The wait for SIGINT or SIGTERM that ends the service's running phase.
//
// The process catches the two signals only from the moment this wait first
// runs: before it, a signal ends the process at once by its default action,
// without the ordered shutdown. Once caught they stay caught for the rest of
// the process, so a second signal during the shutdown has no effect.
#include "runtime/runtime.hpp"

namespace framlet {

// Completes once SIGINT ("received SIGINT") or SIGTERM ("received SIGTERM") has
// arrived, logged at INFO. Listens for them the first time it is awaited, not
// when it is called. A signal that cannot be listened for is logged at WARN
// ("could not listen for SIGTERM: " and the error) and the wait goes on for the
// other one. Cancellable; awaited by one task at a time.
Awaitable<void> shutdown_signal();

}  // namespace framlet

#pragma once
// The wait for SIGINT or SIGTERM that ends the service's running phase.
//
// The process catches the two signals only from the moment this wait first
// runs: before it, a signal ends the process at once by its default action,
// without the ordered shutdown. Once caught they stay caught for the rest of
// the process, so a second signal during the shutdown has no effect.
#include "runtime/runtime.hpp"

namespace framlet {

// Completes once SIGTERM or SIGINT has arrived, logged at INFO ("received
// SIGTERM", "received SIGINT"); SIGINT only while SIGTERM is listened for
// too, since without SIGTERM it is the one way to stop and needs no line.
// Listens for them the first time it is awaited, not when it is called. A
// signal that cannot be listened for is logged at WARN ("could not listen for
// SIGTERM: " and the error) and the wait goes on for the other one; a wait
// that fails in itself completes it without a line. Cancellable; awaited by
// one task at a time.
Awaitable<void> shutdown_signal();

}  // namespace framlet

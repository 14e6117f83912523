#pragma once
// The running service: what `zorvi-framlet serve` does once the configuration is
// loaded and logging runs. run_service checks the broker address and the
// storage directory, claims the directory for this process alone, builds the
// shared records and channels, starts every long-running task in a fixed order,
// logs "framlet running", waits for the given shutdown wait and then stops
// everything in order: no recorder starts anything new, the sweeps stop after
// the eviction in progress, the recorders stop (a recording in progress is
// finalised with the end reason "shutdown"), the sweeper is joined (5 s at
// most beyond the recorders), every request taken gets its reply, the
// publisher hands the last events and statuses to the MQTT session, and only
// then go the offline status and the disconnection. The replies and the
// publisher get 5 s together (the publisher half a second more to end its
// drain), the session 3 s.
//
// Nothing is started before both start-up checks have passed, so a failed start
// leaves nothing running; the only files it may have touched are the camera and
// work directories that loading the index creates when they are missing, and
// the files and marks of deletes an earlier run left unfinished, which loading
// the index removes.
#include <expected>
#include <functional>

#include "app/error.hpp"
#include "config/load.hpp"
#include "runtime/runtime.hpp"

namespace framlet {

// Gives the wait that ends the running phase (in practice shutdown_signal). It
// is called once, right after the "framlet running" line, so signals are
// listened for only from then on.
using ShutdownWait = std::function<Awaitable<void>()>;

// Runs the service to its end. Fails, with nothing started, with
// StartupError::broker (the address error) or StartupError::storage (the
// directory or index cannot be used, or another service holds the
// directory). Succeeds after the ordered shutdown. Runs on the runtime's
// block_on; its tasks run on the runtime's workers, the MQTT side
// (mqtt_side.hpp: the session, the dispatcher and the request tasks) on its
// request thread.
Awaitable<std::expected<void, StartupError>> run_service(LoadedConfig loaded, ShutdownWait shutdown);

}  // namespace framlet

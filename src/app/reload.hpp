#pragma once
// The configuration reload task: each time the watcher reports that the file
// changed, it reads and validates the file again, applies a changed `logging`
// section (the live log filter) and a changed `retention` section (the shared
// policy, then a wake-up for the sweeper), and reports every other changed
// section as needing a restart. It always reads the file the service started
// with; the search is not repeated, and only a regular file is read.
//
// The shutdown stops it with a stop signal, which it heeds between reloads and
// between a reload's read and its applying, never in the middle of either: the
// read on the blocking pool is bounded and never waits on a special file, so a
// stop waits at most for that one read.
#include <variant>

#include "config/load.hpp"
#include "config/retention_policy.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace framlet {

// Runs until `stop` is sent or its sender dropped, until the change channel is
// closed (the watcher has ended), or until cancelled while it waits for either;
// a read that is done when the stop comes is dropped unapplied. `baseline` is
// compared with every new load and replaced by each successful one; a load
// that fails is logged at WARN and changes nothing.
Awaitable<void> reload_config_on_change(LoadedConfig baseline, Receiver<std::monostate> changes,
                                        OneshotReceiver<> stop, RetentionPolicy retention, Notify sweep_wake);

}  // namespace framlet

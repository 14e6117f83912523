#pragma once
// The configuration reload task: each time the watcher reports that the file
// changed, it reads and validates the file again, applies a changed `logging`
// section (the live log filter) and a changed `retention` section (the shared
// policy, then a wake-up for the sweeper), and reports every other changed
// section as needing a restart. It always reads the file the service started
// with; the search is not repeated.
#include <variant>

#include "config/load.hpp"
#include "config/retention_policy.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace framlet {

// Runs until the change channel is closed (the watcher has ended) or the task
// is cancelled while it waits for a signal; a reload under way finishes first.
// `baseline` is compared with every new load and replaced by each successful
// one; a load that fails is logged at WARN and changes nothing.
Awaitable<void> reload_config_on_change(LoadedConfig baseline, Receiver<std::monostate> changes,
                                        RetentionPolicy retention, Notify sweep_wake);

}  // namespace framlet

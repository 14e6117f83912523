#pragma once
// The configuration file watcher: a task that polls the file's modification time
// and length and sends one signal on the change channel when they differ from
// what it reported last and have held still for one whole period. It never
// reads the file; the reload task does that.
//
// Holding still matters: a file rewritten in place (shell redirection, many
// editors and tools) is, between its truncation and its last write, a valid
// YAML file that lacks keys, and every missing key reads as its default. A
// poll that caught it there and reported at once would apply those defaults
// (a retention age of 14 days instead of ten years evicts for good).
//
// Polling keeps it independent of inotify and of how editors replace files
// (rename over, truncate and write, a symbolic link switched): a status query
// that follows links sees all of them. A file that cannot be queried has no
// stamp, so its disappearing and its coming back are reported like any change,
// once the absence or the new file has held still for a period as well.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace framlet {

// The shortest poll period, whatever `reload.watch_interval_ms` asks for.
inline constexpr std::chrono::milliseconds kMinWatchPeriod{500};

// The poll period for `reload.watch_interval_ms`: at least kMinWatchPeriod, and
// at most the far limit of every configured duration.
std::chrono::steady_clock::duration watch_period(std::uint64_t interval_ms);

// Logs INFO "watching {path} every {period} for changes", takes the file's
// first stamp and starts the watcher task on its own strand of `ex` (a zero
// period counts as 1 ms). The task ends when the change channel's receiver is
// gone, or when it is cancelled (while it waits for a tick or for room).
Task spawn_config_watcher(const boost::asio::any_io_executor& ex, std::filesystem::path path,
                          std::chrono::steady_clock::duration period, Sender<std::monostate> changes);

}  // namespace framlet

#pragma once
// The configuration file watcher: a task that polls the file's modification time
// and length and sends one signal on the change channel whenever they differ
// from what it saw last. It never reads the file; the reload task does that.
//
// Polling keeps it independent of inotify and of how editors replace files
// (rename over, truncate and write, a symbolic link switched): a status query
// that follows links sees all of them. A file that cannot be queried has no
// stamp, so its disappearing and its coming back are reported like any change.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace framlet {

// A point in wall-clock time as the file system gives it.
struct FileTime {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// What the watcher compares: the modification time and the size in bytes.
struct FileFacts {
  FileTime modified;
  std::uint64_t length = 0;
  bool operator==(const FileFacts&) const = default;
};

// None when the file's status cannot be read; none equals none, and none and a
// value always differ.
using FileStamp = std::optional<FileFacts>;

// The stamp of `path`, following symbolic links. Never fails: a missing file or
// directory, or one without permission, gives none.
FileStamp file_stamp(const std::filesystem::path& path);

// Logs INFO "watching {path} every {period} for changes", takes the file's
// first stamp and starts the watcher task on its own strand of `ex` (a zero
// period counts as 1 ms). The task ends when the change channel's receiver is
// gone, or when it is cancelled (while it waits for a tick or for room).
Task spawn_config_watcher(const boost::asio::any_io_executor& ex, std::filesystem::path path,
                          std::chrono::milliseconds period, Sender<std::monostate> changes);

// The watcher task's body: polls `path` on a fixed-rate schedule whose first
// tick is immediate; a tick missed while it waited for room in the channel is
// made up at once. Sends one signal per change seen against `last_seen`.
Awaitable<void> watch_config(std::filesystem::path path, std::chrono::milliseconds period,
                             Sender<std::monostate> changes, FileStamp last_seen);

}  // namespace framlet

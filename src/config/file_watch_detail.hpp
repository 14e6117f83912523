#pragma once
// The pieces of the configuration watcher, exposed for their unit tests: the
// service calls spawn_config_watcher (file_watch.hpp, which says how the
// watcher works). A test reads a stamp directly, to see what a change is, and
// starts the task's body from a stamp of its choosing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "runtime/channel.hpp"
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

// The watcher task's body: polls `path` on a fixed-rate schedule whose first
// tick is immediate; a tick missed while it waited for room in the channel is
// made up at once. A stamp that differs from the previous poll's is only noted,
// and the next poll comes one whole period after it; a stamp that two polls in
// a row saw and that differs from `last_seen` is sent, once.
Awaitable<void> watch_config(std::filesystem::path path, std::chrono::steady_clock::duration period,
                             Sender<std::monostate> changes, FileStamp last_seen);

}  // namespace framlet

#pragma once
// Small file-system functions of the storage module. None of them needs the
// store's lock; they are called both with and without it. The flushes and the
// copy block for as long as the disk takes: tasks run them through
// run_blocking, never on a worker. The storage directory is input (other
// programs may write it): its directories are opened here, the root as
// configured and everything below it never through a link, and the files
// of a recording are reached through them (sys::Dir).
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/error.hpp"
#include "storage/sidecar.hpp"
#include "sys/dir.hpp"

namespace framlet {

// Target of the storage module's log lines.
inline constexpr std::string_view kStorageTarget = "framlet::storage";

// A copy of `recording` whose `path` is `root` joined with its camera and its
// file, as text (bytes that are not valid UTF-8 become U+FFFD).
Recording with_path(const std::filesystem::path& root, const Recording& recording);

// {root}/{camera} and {root}/{camera}/.partial, open: the root with links
// followed, the directories below it never through one. The error names the
// directory that failed ("{path} is a symbolic link").
std::expected<sys::Dir, StoreError> open_camera_dir(const std::filesystem::path& root, std::string_view camera);
std::expected<sys::Dir, StoreError> open_work_dir(const std::filesystem::path& root, std::string_view camera);

// Removes the file. A file that does not exist is no failure and is not logged;
// any other failure is logged at WARN as "could not delete {path}: {error}" and
// otherwise ignored.
void remove_logged(const std::filesystem::path& path);
// The same for the entry `name` of `dir` (a link itself, never its target);
// true when the entry is gone (or was never there).
bool remove_logged(const sys::Dir& dir, std::string_view name);

// Size in bytes of what `path` names, symbolic links followed; 0 when its
// metadata cannot be read. Argument-dependent lookup also finds
// std::filesystem::file_size, so call it qualified: framlet::file_size(p).
std::uint64_t file_size(const std::filesystem::path& path);

// Modification time of what `path` names, symbolic links followed, in whole
// milliseconds since the Unix epoch; nothing when the metadata cannot be read,
// the time lies before the epoch or does not fit in 64 bits.
std::optional<std::uint64_t> mtime_ms(const std::filesystem::path& path);
// The same from metadata already read.
std::optional<std::uint64_t> mtime_ms(const struct stat& st);

// Bytes available to unprivileged users on the file system holding `path`
// (f_bavail * f_frsize, saturating); nothing when statvfs fails or the path
// holds a NUL byte.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The extension of a file name: the part after the last dot, or nothing when
// the name has no dot, its only dot is the first byte (".json"), or it is "..".
std::optional<std::string_view> file_extension(std::string_view file_name);

// A file name without its extension (the whole name when it has none).
std::string_view file_stem(std::string_view file_name);

// Flushes the open descriptor `fd` (of `path`, which names it for the flush
// observer) to disk, repeating on EINTR; fails with the errno of fsync.
std::expected<void, StoreError> flush_descriptor(int fd, const std::filesystem::path& path);

// Gives the open regular file `from` the further name `to` in `dir` without
// copying its data, so it needs no free space: links the very file (through
// its descriptor, never a name that could be swapped meanwhile) as `temp`,
// flushes `dir` and renames `temp` over `to`, so `to` is either untouched or
// the whole file. Where the file system refuses the link (another file
// system, or one without hard links) it copies `from` into `temp`, created
// anew (O_EXCL|O_NOFOLLOW, mode 0666 before the umask), flushes the copy and
// renames it to `to`. A stale `temp` is removed first. On any failure `temp`
// is removed and the errno of the failed call is given.
std::expected<void, StoreError> link_or_copy_atomically(int from, const sys::Dir& dir, std::string_view temp,
                                                        std::string_view to);

// For tests only: a function called with the path of every flush just before
// it starts (to slow one down or to see their order); nullptr for none.
using FlushObserver = void (*)(const std::filesystem::path& path);
void set_flush_observer(FlushObserver observer);

// The path as text for messages: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace framlet

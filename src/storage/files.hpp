#pragma once
// Small file-system functions of the storage module. None of them needs the
// store's lock; they are called both with and without it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sidecar.hpp"

namespace framlet {

// `dir` joined with "{id}.{extension}".
std::filesystem::path final_path(const std::filesystem::path& dir, std::string_view id, std::string_view extension);

// A copy of `recording` whose `path` is `root` joined with its camera and its
// file, as text (bytes that are not valid UTF-8 become U+FFFD).
Recording with_path(const std::filesystem::path& root, const Recording& recording);

// Removes the file. A file that does not exist is no failure and is not logged;
// any other failure is logged at WARN as "could not delete {path}: {error}" and
// otherwise ignored.
void remove_logged(const std::filesystem::path& path);

// Size in bytes of what `path` names, symbolic links followed; 0 when its
// metadata cannot be read. Argument-dependent lookup also finds
// std::filesystem::file_size, so call it qualified: framlet::file_size(p).
std::uint64_t file_size(const std::filesystem::path& path);

// Modification time of what `path` names, symbolic links followed, in whole
// milliseconds since the Unix epoch; nothing when the metadata cannot be read,
// the time lies before the epoch or does not fit in 64 bits.
std::optional<std::uint64_t> mtime_ms(const std::filesystem::path& path);

// Bytes available to unprivileged users on the file system holding `path`
// (f_bavail * f_frsize, saturating); nothing when statvfs fails or the path
// holds a NUL byte.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The extension of a file name: the part after the last dot, or nothing when
// the name has no dot or its only dot is the first byte (".json").
std::optional<std::string_view> file_extension(std::string_view file_name);

// A file name without its extension (the whole name when it has none).
std::string_view file_stem(std::string_view file_name);

// The path as text for messages: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace framlet

#pragma once
// The one stat of a path by name, links followed: for what is asked of a path
// wherever it leads (a camera device, the configuration file, a capture file
// the recorder made, the storage root, a program in PATH), where
// sys::Dir::stat asks of one name of a directory held open, never through a
// link. A probe: the answer is what is there, or that nothing is reachable.
#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace framlet::sys {

// The metadata of what `path` names, symbolic links followed; nothing when the
// stat fails or the path holds a NUL byte (the C call would name another file).
std::optional<struct stat> stat_path(const std::filesystem::path& path);

}  // namespace framlet::sys

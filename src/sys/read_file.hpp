#pragma once
// Whole-file reads on the bare system calls, so failures keep the system's errno.
#include <expected>
#include <filesystem>
#include <string>

namespace framlet::sys {

enum class SpecialFiles {
  Read,    // FIFOs, devices and the like are read like files (a configuration from a pipe)
  Refuse,  // never read: nothing waits on a FIFO without writer or reads a device without end
};

// The error of read_file for an entry refused as neither a regular file nor a directory.
inline constexpr int kNotAFile = -1;

// The whole content of `path`, or the errno of the first failure (EINVAL for a
// path holding a NUL byte, EISDIR when reading a directory, kNotAFile above).
std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                          SpecialFiles special = SpecialFiles::Read);

}  // namespace framlet::sys

#pragma once
// Whole-file reads on the bare system calls, so failures keep the system's errno.
#include <expected>
#include <filesystem>
#include <string>

#include "sys/error.hpp"
#include "sys/unique_fd.hpp"

namespace framlet::sys {

enum class SpecialFiles {
  Read,    // FIFOs, devices and the like are read like files (a configuration from a pipe)
  Refuse,  // never read: nothing waits on a FIFO without writer or reads a device without end
};

// The whole content of `path`, or the errno of the first failure (EINVAL for a
// path holding a NUL byte, EISDIR when reading a directory), or
// Error::not_a_file() for an entry that SpecialFiles::Refuse keeps from being read.
std::expected<std::string, Error> read_file(const std::filesystem::path& path,
                                            SpecialFiles special = SpecialFiles::Read);
// The same for the entry `name` of the directory open as `dir` (openat): one
// name looked up instead of a whole path, for loops over one directory.
std::expected<std::string, Error> read_file_at(const UniqueFd& dir, const std::string& name,
                                               SpecialFiles special = SpecialFiles::Read);

}  // namespace framlet::sys

#pragma once
// Whole-file reads on the bare system calls, so failures keep the system's errno.
// sys::Dir::open_regular is the way to a file of the storage directory.
#include <expected>
#include <filesystem>
#include <string>

#include "sys/error.hpp"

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

// The rest of the open file `fd`, read from its current offset to its end.
std::expected<std::string, Error> read_descriptor(int fd);

}  // namespace framlet::sys

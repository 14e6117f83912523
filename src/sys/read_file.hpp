#pragma once
// Whole-file reads on the bare system calls, so failures keep the system's errno.
//
// No open waits: the file is opened with O_NONBLOCK, so a FIFO without a
// writer (or a device that would wait for a carrier) never holds the caller
// in open(). A read may be bounded, so that a file that never ends (/dev/zero)
// or one grown past all reason costs at most the bound in memory.
// sys::Dir::open_regular is the way to a file of the storage directory.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

#include "sys/error.hpp"

namespace framlet::sys {

enum class SpecialFiles {
  Read,    // FIFOs, devices and the like are read like files (a configuration from a
           // pipe): their reads wait for a writer's data, but a FIFO that has no
           // writer when it is opened fails with ENXIO, as a writer's open without
           // reader does
  Refuse,  // never read: nothing waits on a FIFO without writer or reads a device without end
};

// No bound on what read_file reads.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The whole content of `path`, or the errno of the first failure (EINVAL for a
// path holding a NUL byte, EISDIR when reading a directory, ENXIO for a FIFO
// without writer),
// Error::not_a_file() for an entry that SpecialFiles::Refuse keeps from being
// read, or Error::too_large() once the content passes `limit` bytes (never more
// than `limit` + 1 bytes are read).
std::expected<std::string, Error> read_file(const std::filesystem::path& path,
                                            SpecialFiles special = SpecialFiles::Read,
                                            std::size_t limit = kUnbounded);

// The rest of the open file `fd`, read from its current offset to its end; the
// errno of a failed fstat or read, or Error::too_large() once it passes
// `limit` bytes.
std::expected<std::string, Error> read_descriptor(int fd, std::size_t limit = kUnbounded);

}  // namespace framlet::sys

#include "sys/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/unique_fd.hpp"

namespace framlet::sys {

namespace {

constexpr std::size_t kFirstBuffer = 4096;

// read(2) retried on EINTR.
ssize_t read_some(int fd, char* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd, into, room);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

std::expected<std::string, Error> read_file(const std::filesystem::path& path, SpecialFiles special,
                                            std::size_t limit) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(Error::os(EINVAL));
  // Opening a FIFO without writer must not wait; regular files ignore the flag.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(Error::os(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::os(errno));
  const bool regular = S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(Error::too_large());

  // Room for one byte past the limit, which tells a file at the limit from a larger one.
  const std::size_t most = limit == kUnbounded ? limit : limit + 1;
  std::string out;
  // One byte more than the size, so a file that did not grow ends in one read
  // followed by the read that reports its end.
  out.resize(std::min(most, regular && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : kFirstBuffer));
  std::size_t used = 0;

  if (!regular && !S_ISDIR(st.st_mode)) {
    if (special == SpecialFiles::Refuse) return std::unexpected(Error::not_a_file());
    if (S_ISFIFO(st.st_mode)) {
      // One read without waiting tells a FIFO that has no writer (its end at
      // once) from one whose writer has not written yet (EAGAIN).
      const ssize_t n = read_some(fd.get(), out.data(), out.size());
      if (n == 0) return std::unexpected(Error::os(ENXIO));
      if (n < 0 && errno != EAGAIN) return std::unexpected(Error::os(errno));
      if (n > 0) used = static_cast<std::size_t>(n);
    }
    // The open did not wait; the reads do, for a pipe's writer to write or end.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(Error::os(errno));
  }

  for (;;) {
    if (used == out.size()) {
      if (used == most) return std::unexpected(Error::too_large());
      out.resize(std::min(most, out.size() * 2));
    }
    const ssize_t n = read_some(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) return std::unexpected(Error::os(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace framlet::sys

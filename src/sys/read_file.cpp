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

// Room for one byte past the limit, which tells a file at the limit from a larger one.
std::size_t read_most(std::size_t limit) { return limit == kUnbounded ? limit : limit + 1; }

// A first buffer of one byte more than a regular file's size, so a file that
// did not grow ends in one read followed by the read that reports its end.
std::string first_buffer(const struct stat& st, std::size_t most) {
  std::string out;
  out.resize(std::min(most, S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1
                                                                   : kFirstBuffer));
  return out;
}

// Reads on into `out`, which holds `used` bytes already, to the end or past `most`.
std::expected<std::string, Error> read_rest(int fd, std::string out, std::size_t used, std::size_t most) {
  for (;;) {
    if (used == out.size()) {
      if (used == most) return std::unexpected(Error::too_large());
      out.resize(std::min(most, out.size() * 2));
    }
    const ssize_t n = read_some(fd, out.data() + used, out.size() - used);
    if (n < 0) return std::unexpected(Error::os(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

std::expected<std::string, Error> read_descriptor(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::os(errno));
  const std::size_t most = read_most(limit);
  return read_rest(fd, first_buffer(st, most), 0, most);
}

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

  const std::size_t most = read_most(limit);
  std::string out = first_buffer(st, most);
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
  return read_rest(fd.get(), std::move(out), used, most);
}

}  // namespace framlet::sys

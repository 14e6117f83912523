#include "sys/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "sys/unique_fd.hpp"

namespace framlet::sys {

namespace {

int open_flags(SpecialFiles special) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // Opening a FIFO without writer must not wait; regular files ignore the flag.
  if (special == SpecialFiles::Refuse) flags |= O_NONBLOCK;
  return flags;
}

std::expected<std::string, Error> read_opened(const UniqueFd& fd, SpecialFiles special) {
  if (!fd) return std::unexpected(Error::os(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::os(errno));
  if (special == SpecialFiles::Refuse && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return std::unexpected(Error::not_a_file());
  std::string out;
  // One byte more than the size, so a file that did not grow ends in one read
  // followed by the read that reports its end.
  out.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

std::expected<std::string, Error> read_file(const std::filesystem::path& path, SpecialFiles special) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(Error::os(EINVAL));
  return read_opened(UniqueFd(::open(path.c_str(), open_flags(special))), special);
}

std::expected<std::string, Error> read_file_at(const UniqueFd& dir, const std::string& name, SpecialFiles special) {
  if (name.find('\0') != std::string::npos) return std::unexpected(Error::os(EINVAL));
  return read_opened(UniqueFd(::openat(dir.get(), name.c_str(), open_flags(special))), special);
}

}  // namespace framlet::sys

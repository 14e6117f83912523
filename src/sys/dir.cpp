#include "sys/dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace framlet::sys {
namespace {

// One entry of this directory: never empty, ".", "..", nor holding "/" (which
// would walk on through other directories, and their links) or a NUL byte
// (which the C interfaces would cut the name at).
bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The name as the C string the system calls take.
std::expected<std::string, Error> entry(std::string_view name) {
  if (!is_entry_name(name)) return std::unexpected(Error::os(EINVAL));
  return std::string(name);
}

}  // namespace

std::expected<Dir, Error> Dir::open(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(Error::os(EINVAL));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::os(errno));
  return Dir(std::move(fd), path);
}

std::expected<Dir, Error> Dir::open_dir(std::string_view name) const {
  auto n = entry(name);
  if (!n) return std::unexpected(n.error());
  UniqueFd fd(::openat(fd_.get(), n->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // O_DIRECTORY reports a link as ENOTDIR; say what it is.
    if (err == ENOTDIR) {
      if (const auto st = stat(name); st && S_ISLNK(st->st_mode)) return std::unexpected(Error::os(ELOOP));
    }
    return std::unexpected(Error::os(err));
  }
  return Dir(std::move(fd), path_of(name));
}

std::expected<void, Error> Dir::make_dir(std::string_view name) const {
  auto n = entry(name);
  if (!n) return std::unexpected(n.error());
  if (::mkdirat(fd_.get(), n->c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(Error::os(errno));
  return {};
}

std::expected<UniqueFd, Error> Dir::create_exclusive(std::string_view name) const {
  auto n = entry(name);
  if (!n) return std::unexpected(n.error());
  UniqueFd fd(::openat(fd_.get(), n->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(Error::os(errno));
  return fd;
}

std::expected<UniqueFd, Error> Dir::create_fresh(std::string_view name) const {
  if (auto removed = remove(name); !removed && removed.error().os_error() != ENOENT)
    return std::unexpected(removed.error());
  return create_exclusive(name);
}

std::expected<UniqueFd, Error> Dir::open_regular(std::string_view name) const {
  auto n = entry(name);
  if (!n) return std::unexpected(n.error());
  // O_NONBLOCK: opening a FIFO without writer returns at once (regular files
  // ignore the flag); O_NOFOLLOW: a link fails with ELOOP instead of opening
  // what it points at.
  UniqueFd fd(::openat(fd_.get(), n->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(Error::not_a_file());
    return std::unexpected(Error::os(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::os(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::os(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::not_a_file());
  return fd;
}

std::optional<struct stat> Dir::stat(std::string_view name) const {
  if (!is_entry_name(name)) return std::nullopt;
  struct stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool Dir::is_regular(std::string_view name) const {
  const auto st = stat(name);
  return st && S_ISREG(st->st_mode);
}

std::expected<void, Error> Dir::remove(std::string_view name) const {
  auto n = entry(name);
  if (!n) return std::unexpected(n.error());
  if (::unlinkat(fd_.get(), n->c_str(), 0) != 0) return std::unexpected(Error::os(errno));
  return {};
}

std::expected<void, Error> Dir::rename(std::string_view from, std::string_view to) const {
  return rename(from, *this, to);
}

std::expected<void, Error> Dir::rename(std::string_view from, const Dir& into, std::string_view to) const {
  auto f = entry(from);
  if (!f) return std::unexpected(f.error());
  auto t = entry(to);
  if (!t) return std::unexpected(t.error());
  if (::renameat(fd_.get(), f->c_str(), into.fd_.get(), t->c_str()) != 0) return std::unexpected(Error::os(errno));
  return {};
}

std::filesystem::path descriptor_path(int fd) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

}  // namespace framlet::sys

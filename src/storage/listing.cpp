#include "storage/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/read_file.hpp"

namespace framlet::detail {

DirListing::DirListing(const sys::Dir& dir) {
  // A descriptor of its own, so this listing's position is no one else's.
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  dir_ = ::fdopendir(fd);
  if (dir_ == nullptr) ::close(fd);
}

DirListing::~DirListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string_view> DirListing::next() {
  if (dir_ == nullptr) return std::nullopt;
  for (;;) {
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      // The end, or an error that ends the listing; nothing more is read.
      ::closedir(dir_);
      dir_ = nullptr;
      return std::nullopt;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return name;
  }
}

std::expected<std::string, sys::Error> read_regular(const sys::Dir& dir, std::string_view name) {
  auto fd = dir.open_regular(name);
  if (!fd) return std::unexpected(fd.error());
  return sys::read_descriptor(fd->get());
}

std::uint64_t regular_size(const sys::Dir& dir, std::string_view name) {
  const auto st = dir.stat(name);
  if (!st || !S_ISREG(st->st_mode) || st->st_size < 0) return 0;
  return static_cast<std::uint64_t>(st->st_size);
}

}  // namespace framlet::detail

#pragma once
// Internal to the storage module: a directory listing and a whole-file read,
// on the bare system calls and without exceptions, both through an open
// directory (sys::Dir) so that nothing is read through a link. Only the read
// reports why it failed (its errno in a sys::Error); the listing tells only
// whether it could look, which is all the scans need: what cannot be read is
// not there for them.
#include <dirent.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sys/dir.hpp"

namespace framlet::detail {

// The entries of one open directory, without "." and "..". An entry the
// system reports as an error ends the listing.
class DirListing {
 public:
  explicit DirListing(const sys::Dir& dir);
  ~DirListing();
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;

  // False when the directory could not be read.
  bool is_open() const { return dir_ != nullptr; }
  // The next entry's file name, valid until the next call; nothing at the end.
  std::optional<std::string_view> next();

 private:
  DIR* dir_ = nullptr;
};

// The whole content of the sidecar `name` of `dir`; a link, a FIFO, a device
// and the like are refused with sys::Error::not_a_file() and never read.
std::expected<std::string, sys::Error> read_regular(const sys::Dir& dir, std::string_view name);

// Size when the entry `name` itself (not followed) is a regular file, else 0.
std::uint64_t regular_size(const sys::Dir& dir, std::string_view name);

}  // namespace framlet::detail

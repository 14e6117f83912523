#pragma once
// Internal to the storage module: a directory listing and a whole-file read,
// both on the bare system calls so their errors keep the system's errno.
#include <dirent.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/read_file.hpp"

namespace framlet::detail {

// The entries of one directory, without "." and "..". An entry the system
// reports as an error ends the listing.
class DirListing {
 public:
  explicit DirListing(const std::filesystem::path& dir);
  ~DirListing();
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;

  // False when the directory could not be opened.
  bool is_open() const { return dir_ != nullptr; }
  // The next entry's file name, valid until the next call; nothing at the end.
  std::optional<std::string_view> next();

 private:
  DIR* dir_ = nullptr;
};

// The whole content of a sidecar; FIFOs, devices and the like are refused with
// sys::Error::not_a_file() and never read.
inline std::expected<std::string, sys::Error> read_whole_file(const std::filesystem::path& path) {
  return sys::read_file(path, sys::SpecialFiles::Refuse);
}

// lstat / stat without exceptions; nothing when the metadata cannot be read.
bool exists_followed(const std::filesystem::path& path);
bool is_regular_followed(const std::filesystem::path& path);
// Size when `path` itself (not followed) is a regular file, else 0.
std::uint64_t regular_size_not_followed(const std::filesystem::path& path);

}  // namespace framlet::detail

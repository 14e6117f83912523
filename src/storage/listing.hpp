#pragma once
// Internal to the storage module: a directory listing, a whole-file read and
// stat probes, on the bare system calls and without exceptions. Only the read
// reports why it failed (its errno in a sys::Error); the listing and the
// probes tell only whether they could look, which is all the scans need: what
// cannot be read is not there for them.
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
// The same for the entry `name` of the directory open as `dir`.
inline std::expected<std::string, sys::Error> read_whole_file_at(const sys::UniqueFd& dir, const std::string& name) {
  return sys::read_file_at(dir, name, sys::SpecialFiles::Refuse);
}

// stat (links followed) and lstat; false or 0 when the metadata cannot be read.
bool exists_followed(const std::filesystem::path& path);
bool is_regular_followed(const std::filesystem::path& path);
// Size when `path` itself (not followed) is a regular file, else 0.
std::uint64_t regular_size_not_followed(const std::filesystem::path& path);

}  // namespace framlet::detail

#include "storage/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace framlet::detail {
namespace {

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

DirListing::DirListing(const std::filesystem::path& dir) {
  if (!has_nul(dir)) dir_ = ::opendir(dir.c_str());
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

bool exists_followed(const std::filesystem::path& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool is_regular_followed(const std::filesystem::path& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t regular_size_not_followed(const std::filesystem::path& path) {
  struct stat st {};
  if (has_nul(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace framlet::detail

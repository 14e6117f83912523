/*
 * Stats a path with links followed; a NUL byte in the path or a failed stat gives nothing, with no
 * errno kept.
 */
#include "sys/stat_path.hpp"

#include <string>

namespace framlet::sys {

std::optional<struct stat> stat_path(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace framlet::sys

#include "storage/files.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "storage/layout.hpp"
#include "text/text.hpp"

namespace framlet {
namespace {

constexpr std::string_view kTarget = "framlet::storage";

// The system calls take C strings: a path holding a NUL byte would silently
// name another file, so it names none.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

std::optional<struct stat> stat_followed(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

std::filesystem::path final_path(const std::filesystem::path& dir, std::string_view id, std::string_view extension) {
  return dir / recording_file_name(id, extension);
}

Recording with_path(const std::filesystem::path& root, const Recording& recording) {
  Recording out = recording;
  out.path = path_text(camera_dir(root, recording.camera) / recording.file);
  return out;
}

void remove_logged(const std::filesystem::path& path) {
  int err = EINVAL;
  if (!has_nul(path)) {
    if (::unlink(path.c_str()) == 0) return;
    err = errno;
  }
  if (err == ENOENT) return;
  LOG_WARN(kTarget, fmt::format("could not delete {}: {}", path_text(path), text::os_error_text(err)));
}

std::uint64_t file_size(const std::filesystem::path& path) {
  const auto st = stat_followed(path);
  if (!st || st->st_size < 0) return 0;
  return static_cast<std::uint64_t>(st->st_size);
}

std::optional<std::uint64_t> mtime_ms(const std::filesystem::path& path) {
  const auto st = stat_followed(path);
  if (!st || st->st_mtim.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(st->st_mtim.tv_sec);
  const auto millis = static_cast<std::uint64_t>(st->st_mtim.tv_nsec) / 1'000'000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > (kMax - millis) / 1000) return std::nullopt;
  return seconds * 1000 + millis;
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  const std::uint64_t blocks = vfs.f_bavail;
  const std::uint64_t size = vfs.f_frsize;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks, size, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

std::optional<std::string_view> file_extension(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::string_view file_stem(std::string_view file_name) {
  if (!file_extension(file_name)) return file_name;
  return file_name.substr(0, file_name.rfind('.'));
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace framlet

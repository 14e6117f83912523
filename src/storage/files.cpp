#include "storage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "storage/layout.hpp"
#include "sys/stat_path.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"

namespace framlet {
namespace {

constexpr std::size_t kCopyChunk = 256 * 1024;

std::atomic<FlushObserver> flush_observer{nullptr};

// The system calls take C strings: a path holding a NUL byte would silently
// name another file, so it names none.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// The errors of link(2) that say this file system cannot give the file a
// second name there; a copy may still work. Any other error would meet a copy
// as well.
bool link_refused(int err) {
  return err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

}  // namespace

Recording with_path(const std::filesystem::path& root, const Recording& recording) {
  Recording out = recording;
  out.path = path_text(camera_dir(root, recording.camera) / recording.file);
  return out;
}

std::expected<sys::Dir, StoreError> open_camera_dir(const std::filesystem::path& root, std::string_view camera) {
  auto top = sys::Dir::open(root);
  if (!top) return std::unexpected(StoreError::at(path_text(root), top.error().os_error()));
  auto dir = top->open_dir(camera);
  if (!dir) return std::unexpected(StoreError::at(path_text(top->path_of(camera)), dir.error().os_error()));
  return std::move(*dir);
}

std::expected<sys::Dir, StoreError> open_work_dir(const std::filesystem::path& root, std::string_view camera) {
  auto dir = open_camera_dir(root, camera);
  if (!dir) return std::unexpected(dir.error());
  auto work = dir->open_dir(kPartialDirName);
  if (!work) return std::unexpected(StoreError::at(path_text(dir->path_of(kPartialDirName)), work.error().os_error()));
  return std::move(*work);
}

bool remove_logged(const sys::Dir& dir, std::string_view name) {
  auto removed = dir.remove(name);
  if (removed || removed.error().os_error() == ENOENT) return true;
  LOG_WARN(kStorageTarget,
           fmt::format("could not delete {}: {}", path_text(dir.path_of(name)), removed.error().message()));
  return false;
}

void remove_logged(const std::filesystem::path& path) {
  int err = EINVAL;
  if (!has_nul(path)) {
    if (::unlink(path.c_str()) == 0) return;
    err = errno;
  }
  if (err == ENOENT) return;
  LOG_WARN(kStorageTarget, fmt::format("could not delete {}: {}", path_text(path), text::os_error_text(err)));
}

std::uint64_t file_size(const std::filesystem::path& path) {
  const auto st = sys::stat_path(path);
  if (!st || st->st_size < 0) return 0;
  return static_cast<std::uint64_t>(st->st_size);
}

std::optional<std::uint64_t> mtime_ms(const std::filesystem::path& path) {
  const auto st = sys::stat_path(path);
  if (!st) return std::nullopt;
  return mtime_ms(*st);
}

std::optional<std::uint64_t> mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto millis = static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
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

std::expected<void, StoreError> flush_descriptor(int fd, const std::filesystem::path& path) {
  if (const FlushObserver observer = flush_observer.load()) observer(path);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(StoreError(errno));
  }
  return {};
}

namespace {

// The errors of a link through a descriptor that say this file system cannot
// give the file a second name there (or that /proc is missing, by which the
// descriptor is named); a copy may still work. Any other error would meet a
// copy as well.
bool descriptor_link_refused(int err) { return link_refused(err) || err == ENOENT; }

// The copy of link_or_copy_atomically: `to` is either untouched or the whole
// copy.
std::expected<void, StoreError> copy_file_atomically(int from, const sys::Dir& dir, std::string_view temp,
                                                     std::string_view to) {
  auto created = dir.create_exclusive(temp);
  if (!created) return std::unexpected(StoreError(created.error().os_error()));
  sys::UniqueFd out = std::move(*created);
  // From here on a failure leaves no half copy behind.
  const auto fail = [&](int err) -> std::expected<void, StoreError> {
    out.reset();
    remove_logged(dir, temp);
    return std::unexpected(StoreError(err));
  };
  std::vector<char> buf(kCopyChunk);
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(from, buf.data(), buf.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    offset += got;
    const char* data = buf.data();
    auto left = static_cast<std::size_t>(got);
    while (left > 0) {
      const ssize_t put = ::write(out.get(), data, left);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (put == 0) return fail(EIO);
      data += put;
      left -= static_cast<std::size_t>(put);
    }
  }
  if (auto flushed = flush_descriptor(out.get(), dir.path_of(temp)); !flushed) return fail(flushed.error().os_error());
  if (auto closed = out.close(); !closed) return fail(closed.error().os_error());
  if (auto renamed = dir.rename(temp, to); !renamed) return fail(renamed.error().os_error());
  return {};
}

}  // namespace

std::expected<void, StoreError> link_or_copy_atomically(int from, const sys::Dir& dir, std::string_view temp,
                                                        std::string_view to) {
  // A temporary left by an interrupted run would make the link fail, and a
  // link planted there must not be written through.
  if (auto removed = dir.remove(temp); !removed && removed.error().os_error() != ENOENT)
    return std::unexpected(StoreError(removed.error().os_error()));
  // The file itself, by its descriptor in this process: no name between the
  // check that it is a regular file and this link.
  const std::string self = "/proc/self/fd/" + std::to_string(from);
  if (::linkat(AT_FDCWD, self.c_str(), dir.fd(), std::string(temp).c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int err = errno;
    if (descriptor_link_refused(err)) return copy_file_atomically(from, dir, temp, to);
    return std::unexpected(StoreError(err));
  }
  const auto fail = [&](const StoreError& err) -> std::expected<void, StoreError> {
    remove_logged(dir, temp);
    return std::unexpected(err);
  };
  // The new name is on disk before it replaces an older file of that name.
  if (auto flushed = flush_descriptor(dir.fd(), dir.path()); !flushed) return fail(flushed.error());
  if (auto renamed = dir.rename(temp, to); !renamed) return fail(StoreError(renamed.error().os_error()));
  // When `to` already named the same file the rename does nothing and leaves `temp`.
  remove_logged(dir, temp);
  return {};
}

void set_flush_observer(FlushObserver observer) { flush_observer.store(observer); }

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace framlet

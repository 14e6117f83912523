#include "storage/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace framlet::storage_detail {
namespace {

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
    errno = 0;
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

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  // O_NONBLOCK: opening a FIFO without writer must not wait; regular files
  // ignore the flag.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(kNotAFile);
  std::string out;
  // One byte more than the size, so a file that did not grow ends in one read
  // followed by the read that reports its end.
  std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 512;
  out.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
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

}  // namespace framlet::storage_detail

#pragma once
// An owned file descriptor, closed when it goes out of scope.
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

#include "sys/error.hpp"

namespace framlet::sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now; fails with the errno of a failed close (a write-back error
  // reported late, EIO or ENOSPC on some file systems). Linux releases the
  // descriptor even when close is interrupted, so EINTR is no failure and is
  // never retried. Closing an empty one does nothing.
  std::expected<void, Error> close() noexcept {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(Error::os(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace framlet::sys

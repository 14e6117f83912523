#include "logging/output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "logging/format.hpp"
#include "logging/log.hpp"

namespace framlet::logging {
namespace {

// Milliseconds from now to `deadline` for poll, rounded up so a wait never
// ends just before it; 0 once it has passed.
int poll_timeout(Output::Clock::time_point deadline) {
  const auto left = deadline - Output::Clock::now();
  if (left <= Output::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

void wait_writable(int fd, Output::Clock::time_point deadline) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, poll_timeout(deadline)) < 0 && errno == EINTR) {
  }
}

}  // namespace

Output::Output(int fd, bool styled, Limits limits) : limits_(limits), styled_(styled), fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;  // Plain
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::Send;
    return;
  }
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  owned_fd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (owned_fd_ >= 0) {
    mode_ = Mode::Private;
    fd_ = owned_fd_;
  } else {
    mode_ = Mode::Guarded;
  }
}

Output::~Output() {
  {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
    const Clock::time_point end = Clock::now() + limits_.stall;
    while (!pump()) {
      const Clock::time_point deadline = std::min(end, last_progress_ + limits_.stall);
      if (Clock::now() >= deadline) break;
      wait_writable(fd_, deadline);
    }
  }
  if (owned_fd_ >= 0) ::close(owned_fd_);
}

// Writes from the front of `data` what the descriptor takes without waiting.
Output::Put Output::put(std::string_view& data) {
  while (!data.empty()) {
    ssize_t n = -1;
    switch (mode_) {
      case Mode::Send: n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL); break;
      case Mode::Plain:
      case Mode::Private: n = ::write(fd_, data.data(), data.size()); break;
      case Mode::Guarded: {
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Put::Blocked;
        if ((p.revents & POLLOUT) == 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? Put::Failed : Put::Blocked;
        n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
        break;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Put::Blocked;
      return Put::Failed;
    }
    if (n > 0) last_progress_ = Clock::now();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Put::Done;
}

void Output::append(std::string_view bytes) {
  // The written front goes only when the rest would not fit behind it, so a
  // backlog that drains line by line is not moved for every line.
  if (sent_ > 0 && backlog_.size() + bytes.size() > limits_.capacity) {
    backlog_.erase(0, sent_);
    sent_ = 0;
  }
  if (backlog_.capacity() < limits_.capacity) backlog_.reserve(limits_.capacity);
  backlog_.append(bytes);
}

void Output::started_waiting() {
  last_progress_ = Clock::now();
  if (wake_) wake_();
}

// Writes the backlog as far as the descriptor takes it, with the WARN line of
// dropped lines once the backlog is down to half its capacity: a reader that
// is really taking again, not the few bytes a full pipe still merges into its
// last page. True when the backlog is empty.
bool Output::pump() {
  for (;;) {
    if (dropped_ > 0 && backlog_.size() - sent_ <= limits_.capacity / 2) {
      const std::string warn =
          format_line(std::chrono::system_clock::now(), Level::Warn, kLoggingTarget,
                      fmt::format("dropped {} log lines: standard output was not taking them", dropped_), {}, styled_) +
          '\n';
      append(warn);
      dropped_ = 0;
    }
    if (sent_ == backlog_.size()) break;
    std::string_view rest(backlog_);
    rest.remove_prefix(sent_);
    const Put done = put(rest);
    sent_ = backlog_.size() - rest.size();
    if (done == Put::Blocked) return false;
    if (done == Put::Failed) {
      dropped_ = 0;
      break;
    }
  }
  backlog_.clear();
  sent_ = 0;
  // A line larger than the capacity grew the backlog; give that back.
  if (backlog_.capacity() > 2 * limits_.capacity) std::string().swap(backlog_);
  return true;
}

// Without a drainer: waits for the reader until `bytes` more fit, or the
// descriptor has taken nothing for `stall`.
bool Output::wait_for_room(std::size_t bytes) {
  while (!fits(bytes)) {
    const Clock::time_point deadline = last_progress_ + limits_.stall;
    if (Clock::now() >= deadline) return false;
    wait_writable(fd_, deadline);
    if (pump()) return true;
  }
  return true;
}

void Output::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  const bool room = pump() || fits(line.size()) || (may_wait_ && wait_for_room(line.size()));
  if (!room) {
    ++dropped_;
    ++dropped_total_;
    return;
  }
  if (sent_ == backlog_.size()) {
    if (put(line) != Put::Blocked) return;  // written, or lost with a failed write
    append(line);  // what the descriptor did not take
    started_waiting();
    return;
  }
  append(line);
}

bool Output::drain() {
  std::lock_guard lock(mutex_);
  return pump();
}

void Output::attach(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  may_wait_ = false;
  wake_ = std::move(wake);
  if (sent_ != backlog_.size() && wake_) wake_();
}

void Output::detach() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

std::size_t Output::backlog_bytes() const {
  std::lock_guard lock(mutex_);
  return backlog_.size() - sent_;
}

std::size_t Output::backlog_memory() const {
  std::lock_guard lock(mutex_);
  return backlog_.capacity();
}

std::uint64_t Output::dropped_total() const {
  std::lock_guard lock(mutex_);
  return dropped_total_;
}

}  // namespace framlet::logging

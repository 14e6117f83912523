#pragma once
// The console output: complete lines onto one descriptor (standard output),
// in order and never interleaved, without a task ever waiting for the reader.
//
// A line the descriptor does not take at once waits in a bounded backlog; a
// line that finds the backlog full is dropped and counted, and once the
// reader has taken the backlog down to half its capacity one WARN line says
// how many were lost, in the place where they were. The backlog moves on
// whenever a line is written and, between lines, through the attached
// drainer: the runtime's task, woken when the backlog starts, waits for the
// descriptor to be writable and calls drain(). A line that finds the backlog
// empty is always taken, so the backlog holds at most its capacity or one
// line, whichever is larger.
//
// No write waits on the mode of a shared open file description: a socket
// (journald's stream) is written with send(MSG_DONTWAIT); a pipe or a
// terminal is reopened through /proc/self/fd as a description of our own set
// non-blocking, so that the shell or anyone else holding the same standard
// output keeps a blocking one; when that reopening fails, a write goes only
// after poll says the descriptor is writable, and at most PIPE_BUF bytes at a
// time, which a pipe with room takes whole. A regular file or a block device
// is written as it is: a disk does not wait for a reader.
//
// Until a drainer is first attached (start-up, and commands other than
// serve), a line that does not fit waits for the reader instead, but never
// past `stall` after the descriptor last took anything: a reader that has
// stalled costs one such wait, not one per line. Once a drainer has been
// attached no write waits again, even after it is detached for the end: the
// destructor writes what still waits, for at most `stall` in all, so a reader
// that never comes back holds the exit one second (the default) at most.
//
// The WARN line reads "dropped N log lines: standard output was not taking
// them" (kLoggingTarget) and passes whatever the filter: it is about
// the output itself, and lines went missing only because they did pass.
//
// A failed write (EPIPE, ENOSPC) loses what it was writing without a word:
// there is nowhere to tell it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace framlet::logging {

class Output {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t capacity = 256 * 1024;  // bytes of lines the backlog holds
    Clock::duration stall = std::chrono::seconds(1);
  };

  // Writes to `fd` (borrowed; a descriptor reopened from it is owned);
  // `styled` colours the WARN line of dropped lines as the others are.
  Output(int fd, bool styled, Limits limits);
  // Writes what still waits, for at most `stall`.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Takes one complete line, its line break included.
  void write(std::string_view line);
  // Writes what the descriptor takes now; true when nothing waits any more.
  bool drain();
  // A descriptor of a description of our own, already non-blocking, that a
  // drainer may hand to an event loop to wait for writability (an event
  // loop may set its mode, which must not reach a shared description); -1
  // when there is none: retry drain() after a short while instead.
  int wait_descriptor() const noexcept { return mode_ == Mode::Private ? fd_ : -1; }

  // From now on no write waits: `wake` is called, under the output's lock,
  // whenever the backlog starts; it must neither block nor log.
  void attach(std::function<void()> wake);
  // `wake` is not called after this returns. Writes still do not wait: what
  // waits then is written by the next lines and by the end.
  void detach();

  // Bytes of lines waiting, and the memory the backlog holds for them.
  std::size_t backlog_bytes() const;
  std::size_t backlog_memory() const;
  // Lines dropped since the start.
  std::uint64_t dropped_total() const;

 private:
  enum class Mode : std::uint8_t { Plain, Send, Private, Guarded };
  enum class Put : std::uint8_t { Done, Blocked, Failed };

  Put put(std::string_view& data);
  bool pump();
  bool wait_for_room(std::size_t bytes);
  bool fits(std::size_t bytes) const { return backlog_.size() - sent_ + bytes <= limits_.capacity; }
  void append(std::string_view bytes);
  void started_waiting();

  Limits limits_;
  bool styled_ = false;
  Mode mode_ = Mode::Plain;
  int fd_ = -1;
  int owned_fd_ = -1;  // the reopened description, closed at the end

  mutable std::mutex mutex_;
  std::string backlog_;  // bytes [sent_, size) still to be written
  std::size_t sent_ = 0;
  std::uint64_t dropped_ = 0;  // not yet reported
  std::uint64_t dropped_total_ = 0;
  Clock::time_point last_progress_{};
  std::function<void()> wake_;
  bool may_wait_ = true;  // until a drainer is first attached
};

}  // namespace framlet::logging

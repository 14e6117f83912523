#pragma once
// A running capture's standard error: every line logged at DEBUG, the last 20
// kept for the messages that report how the capture failed. The pipe is
// drained to its end whatever FFmpeg writes: a reader that stopped early would
// leave FFmpeg to die of SIGPIPE at its next warning.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace framlet {

// The last lines a capture wrote on standard error, oldest first. Shared between
// the camera task and the capture's reader; the lock is held only to add a line
// or to copy the lines out.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 20;
  // Bytes kept of one line; the rest of a longer line is read and dropped.
  static constexpr std::size_t kMaxLineBytes = 4096;

  void push(std::string line);
  std::vector<std::string> lines() const;

  // The reader is done (the stream's end, a read error, or the reader gone):
  // no line is still on its way.
  void finish();
  // Waits until finish() or until `limit` passed; true when finished. A
  // capture that has exited may still have its last lines in the pipe.
  Awaitable<bool> wait_finished(std::chrono::steady_clock::duration limit) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  bool finished_ = false;
  Notify finished_signal_;
};

// The tail's last three lines joined by " | ", or "no output".
std::string stderr_tail(const StderrTail& tail);

// Marks a line cut at StderrTail::kMaxLineBytes.
inline constexpr std::string_view kLineCutMark = " [line cut]";

// Reads `stream` line by line until its end or a read error, logging each line
// and keeping it in `tail`; bytes that are not valid UTF-8 become U+FFFD and a
// line longer than kMaxLineBytes keeps its start with kLineCutMark. Started
// beside the camera task for each capture and never waited for; `tail` is
// finished however the reader ends.
Awaitable<void> read_ffmpeg_stderr(std::string camera, boost::asio::readable_pipe stream,
                                   std::shared_ptr<StderrTail> tail);

}  // namespace framlet

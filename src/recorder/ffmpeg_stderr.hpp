#pragma once
// A running capture's standard error: every line logged at DEBUG, the last 20
// kept for the messages that report how the capture failed.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

namespace framlet {

// The last lines a capture wrote on standard error, oldest first. Shared between
// the camera task and the capture's reader; the lock is held only to add a line
// or to copy the lines out.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 20;

  void push(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The tail's last three lines joined by " | ", or "no output".
std::string stderr_tail(const StderrTail& tail);

// Reads `stream` line by line until its end, a read error or a line that is not
// valid UTF-8, logging each line and keeping it in `tail`. Started beside the
// camera task for each capture and never waited for.
boost::asio::awaitable<void> read_ffmpeg_stderr(std::string camera, boost::asio::readable_pipe stream,
                                                std::shared_ptr<StderrTail> tail);

}  // namespace framlet

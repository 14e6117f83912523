/*
 * Keeps a bounded, lock-guarded tail of a capture's standard-error lines and fills it from a
 * coroutine that splits the pipe into lines. read_ffmpeg_stderr is the producer: it pushes each
 * finished line and calls finish() however it stops. The camera task copies the lines out through
 * lines() or stderr_tail(), and can await wait_finished() so the last lines arrive after the
 * capture has exited.
 */
#include "recorder/ffmpeg_stderr.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "recorder/recorder.hpp"
#include "text/text.hpp"

namespace framlet {

namespace asio = boost::asio;

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  // Once 20 lines are held, the oldest is dropped first, so the deque never grows past kMaxLines.
  if (lines_.size() == kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller can use the lines while the reader keeps pushing.
  return {lines_.begin(), lines_.end()};
}

void StderrTail::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  // Notified after the lock is released. wait_finished checks the flag before it waits, so each
  // finish either sets the flag it sees or leaves the wake-up it waits on.
  finished_signal_.notify();
}

Awaitable<bool> StderrTail::wait_finished(std::chrono::steady_clock::duration limit) const {
  {
    std::lock_guard lock(mutex_);
    if (finished_) co_return true;
  }
  // A finish() since the check left its wake-up pending.
  co_return co_await finished_signal_.wait_for(limit);
}

std::string stderr_tail(const StderrTail& tail) {
  const std::vector<std::string> lines = tail.lines();
  if (lines.empty()) return "no output";
  const std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out += lines[i];
  }
  return out;
}

Awaitable<void> read_ffmpeg_stderr(std::string camera, asio::readable_pipe stream, std::shared_ptr<StderrTail> tail) {
  // The destructor runs when the coroutine returns or is destroyed, so waiters are released on end
  // of stream, on a read error and when the reader is abandoned.
  struct FinishOnEnd {
    StderrTail& tail;
    ~FinishOnEnd() { tail.finish(); }
  } finish_on_end{*tail};
  std::array<char, 8192> buf;
  // [begin, end) is the unread part of buf; each read refills it from the start.
  std::size_t begin = 0, end = 0;
  std::string line;
  bool cut = false;  // the current line outgrew the limit; its rest is dropped
  bool at_end = false;
  while (true) {
    // Collect one line, however many reads it takes.
    bool complete = false;
    while (!complete) {
      if (begin == end) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        begin = 0;
        end = n;
        if (n > 0) continue;
        if (ec != asio::error::eof) co_return;  // a read error ends the reader; a partial line is dropped
        at_end = true;
        break;
      }
      const char* first = buf.data() + begin;
      const char* last = buf.data() + end;
      const char* nl = std::find(first, last, '\n');
      // line never exceeds kMaxLineBytes, so room cannot underflow. Example: 4000 bytes held and a
      // 200-byte piece gives 96 bytes appended and cut set; further pieces add nothing until the
      // newline.
      const std::size_t room = StderrTail::kMaxLineBytes - line.size();
      const auto length = static_cast<std::size_t>(nl - first);
      line.append(first, std::min(length, room));
      if (length > room) cut = true;
      complete = nl != last;
      begin = static_cast<std::size_t>((complete ? nl + 1 : last) - buf.data());
    }
    // End of stream with nothing pending ends quietly; a final line without a newline is still
    // logged and kept.
    if (at_end && line.empty() && !cut) co_return;
    // A CRLF ending loses its carriage return; a cut line is left as it was cut.
    if (complete && !cut && line.ends_with('\r')) line.pop_back();
    std::string text = text::lossy_utf8(line);
    if (cut) text += kLineCutMark;
    LOG_DEBUG(kRecorderTarget, "ffmpeg: " + text, logging::display("camera", camera));
    tail->push(std::move(text));
    if (at_end) co_return;
    line.clear();
    cut = false;
  }
}

}  // namespace framlet

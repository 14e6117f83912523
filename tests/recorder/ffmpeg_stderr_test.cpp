/*
 * Pushes bytes through a pipe into read_ffmpeg_stderr and checks what the StderrTail keeps and
 * what the reader logs. feed writes the input from a second thread and closes the write end, while
 * run_async drives the reader on this thread until it reaches end of file; it then returns the
 * tail and the captured "framlet::recorder" log lines. The table test covers line splitting,
 * invalid UTF-8, the 20-line bound and the cutting of long lines. The other tests cover the debug
 * log format, wait_finished and the three-line summary from stderr_tail.
 */
#include "recorder/ffmpeg_stderr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "../support/run_async.hpp"
#include "logging/log.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;

// tail is what the StderrTail holds once the reader has ended, oldest line first.
struct Read {
  std::vector<std::string> tail;
  std::vector<std::string> logged;  // the log lines of the reader, in order
};

// Writes `bytes` into a pipe from another thread and runs the reader on the
// other end until it ends by itself.
Read feed(const std::string& bytes) {
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of killing the test
  // process, and the writer loop stops at n <= 0.
  std::signal(SIGPIPE, SIG_IGN);  // the reader may close its end early, as the service allows
  logging::testing::Capture capture;
  auto tail = std::make_shared<StderrTail>();
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The writer needs its own thread because a 100,000-byte input can fill the pipe and block until
  // the reader drains it. Closing w gives the reader the end of file that ends it.
  std::jthread writer([w = fds[1], &bytes] {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(w, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(w);
  });
  test::run_async([&]() -> Awaitable<bool> {
    asio::readable_pipe pipe(co_await asio::this_coro::executor, fds[0]);
    co_await read_ffmpeg_stderr("cam1", std::move(pipe), tail);
    co_return true;
  });
  // bytes is captured by reference, so the writer must be finished before feed returns.
  writer.join();
  return {tail->lines(), capture.matching("framlet::recorder")};
}

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> numbered_lines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(ReadFfmpegStderr, SplitsKeepsAndBounds) {
  // The first line fills half the read buffer, so the second's "\r\n" falls across its end.
  const std::string half(StderrTail::kMaxLineBytes - 1, 'x');
  const std::string wide(StderrTail::kMaxLineBytes - 1, 'w');
  const std::string huge(100'000, 'z');
  // An over-long line is expected as its first kMaxLineBytes bytes plus kLineCutMark. half + "x"
  // is exactly kMaxLineBytes, so that case stays whole and unmarked.
  const std::string kept = huge.substr(0, StderrTail::kMaxLineBytes) + std::string(kLineCutMark);
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> tail;
    std::size_t logged;
  };
  const Case cases[] = {
      {"plain lines", "a\nb\n", {"a", "b"}, 2},
      {"carriage return and newline", "a\r\nb\r\n", {"a", "b"}, 2},
      {"lone carriage return", "a\rb\n", {"a\rb"}, 1},
      {"last line without newline", "a\nb", {"a", "b"}, 2},
      {"carriage return at the very end", "a\r", {"a\r"}, 1},
      {"empty lines count", "\n\nx\n", {"", "", "x"}, 3},
      {"nothing at all", "", {}, 0},
      {"invalid UTF-8 is replaced and reading goes on", "a\n\xff\nc\n", {"a", "\xEF\xBF\xBD", "c"}, 3},
      {"invalid UTF-8 in a last partial line", "a\n\xc3", {"a", "\xEF\xBF\xBD"}, 2},
      {"only the last 20 are kept", numbered(1, 25), numbered_lines(6, 25), 25},
      {"line end across the buffer", half + "\n" + wide + "\r\ny\n", {half, wide, "y"}, 3},
      {"a line at the limit is whole", half + "x\n", {half + "x"}, 1},
      {"a longer line keeps its start, marked", huge + "\nafter\n", {kept, "after"}, 2},
      {"a cut last line without newline", huge, {kept}, 1},
  };
  for (const auto& c : cases) {
    const Read read = feed(c.input);
    EXPECT_EQ(read.tail, c.tail) << c.name;
    // ASSERT stops at the first case whose log count is wrong, after its tail has been compared.
    ASSERT_EQ(read.logged.size(), c.logged) << c.name;
  }
}

TEST(ReadFfmpegStderr, LogsEveryLineAtDebugWithTheCamera) {
  const std::string huge(100'000, 'z');
  // The long line is logged in its cut form too, with the camera appended after the message.
  const Read read = feed("Input/output error\n" + huge + "\n");
  ASSERT_EQ(read.logged.size(), 2u);
  EXPECT_NE(read.logged[0].find("DEBUG"), std::string::npos) << read.logged[0];
  EXPECT_NE(read.logged[0].find("framlet::recorder: ffmpeg: Input/output error camera=cam1"), std::string::npos)
      << read.logged[0];
  const std::string kept = huge.substr(0, StderrTail::kMaxLineBytes) + std::string(kLineCutMark);
  EXPECT_NE(read.logged[1].find("ffmpeg: " + kept + " camera=cam1"), std::string::npos);
}

// Whoever reads the tail after the capture exited can wait for the reader to
// have taken every line: not finished while the pipe is open, finished once
// the reader ends.
TEST(StderrTail, WaitFinishedEndsWhenTheReaderHasReadEverything) {
  auto tail = std::make_shared<StderrTail>();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "camera unplugged\n", 17), 17);
  const bool done = test::run_async([&]() -> Awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    asio::readable_pipe pipe(ex, fds[0]);
    // The reader runs detached so this coroutine can wait on the tail while reading goes on.
    auto read = [tail, pipe = std::move(pipe)]() mutable -> Awaitable<void> {
      co_await read_ffmpeg_stderr("cam1", std::move(pipe), tail);
    };
    asio::co_spawn(ex, std::move(read), asio::detached);
    // The write end is still open, so the reader cannot have seen end of file and the 100 ms wait
    // must time out.
    const bool early = co_await tail->wait_finished(std::chrono::milliseconds(100));
    EXPECT_FALSE(early) << "the pipe is still open";
    ::close(fds[1]);
    const bool finished = co_await tail->wait_finished(std::chrono::seconds(5));
    EXPECT_TRUE(finished);
    EXPECT_EQ(tail->lines(), std::vector<std::string>{"camera unplugged"});
    co_return finished;
  });
  EXPECT_TRUE(done);
}

TEST(StderrTail, LastThreeLinesOrNoOutput) {
  struct Case {
    std::vector<std::string> lines;
    std::string text;
  };
  // stderr_tail joins the last three lines with " | ", or says "no output" when there are none.
  const Case cases[] = {
      {{}, "no output"},
      {{"A"}, "A"},
      {{"A", "B"}, "A | B"},
      {{"A", "B", "C", "D"}, "B | C | D"},
      {numbered_lines(1, 25), "line 23 | line 24 | line 25"},
  };
  for (const auto& c : cases) {
    StderrTail tail;
    for (const auto& line : c.lines) tail.push(line);
    EXPECT_EQ(stderr_tail(tail), c.text);
    // push alone, without the reader, also keeps the kMaxLines bound.
    EXPECT_LE(tail.lines().size(), StderrTail::kMaxLines);
  }
}

}  // namespace
}  // namespace framlet

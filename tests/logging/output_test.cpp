// The console output on real descriptors whose reader stalls: a pipe, a
// stream socket and a terminal, each with as little kernel buffer as it
// allows, so that a few hundred kilobytes of lines overrun it.
#include "logging/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "line.hpp"

namespace framlet::logging {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCapacity = 16 * 1024;
const std::string kDropMessage = " log lines: standard output was not taking them";

// The two ends of a descriptor kind: `out` for the Output, `in` for the reader.
struct Ends {
  int out = -1;
  int in = -1;
  Ends() = default;
  Ends(int o, int i) : out(o), in(i) {}
  Ends(Ends&& other) noexcept : out(std::exchange(other.out, -1)), in(std::exchange(other.in, -1)) {}
  ~Ends() {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }
};

Ends small_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  return {fds[1], fds[0]};
}

Ends small_socket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return {fds[0], fds[1]};
}

Ends raw_terminal() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);  // bytes pass as written: no "\r\n" for a line break
  ::tcsetattr(slave, TCSANOW, &t);
  return {slave, master};
}

struct Kind {
  const char* name;
  Ends (*make)();
};
const Kind kKinds[] = {{"pipe", small_pipe}, {"stream socket", small_socket}, {"terminal", raw_terminal}};

std::string numbered(int i) {
  char head[32];
  std::snprintf(head, sizeof head, "line %06d ", i);
  return std::string(head) + std::string(90, 'x') + "\n";
}

// What the reader side holds now, without waiting.
std::string read_available(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  return got;
}

// Reads until the output has nothing waiting any more; false when that takes
// more than `limit`.
bool read_until_drained(Output& out, int in, std::string& got, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    got += read_available(in);
    const bool empty = out.drain();
    got += read_available(in);
    if (empty) return true;
  }
  return false;
}

struct Seen {
  std::vector<int> numbers;   // of the numbered lines, in order
  std::vector<std::string> warns;
  std::vector<std::string> other;
};

Seen parse(const std::string& text) {
  Seen seen;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    int n = -1;
    if (line.size() == 102 && std::sscanf(line.c_str(), "line %d ", &n) == 1 && line.substr(12) == std::string(90, 'x'))
      seen.numbers.push_back(n);
    else if (const auto parts = test_line::parse(line); parts && parts->level == " WARN")
      seen.warns.push_back(std::string(parts->target) + ": " + std::string(parts->rest));
    else
      seen.other.push_back(line);
  }
  return seen;
}

std::string drop_warn(std::uint64_t n) { return "framlet::logging: dropped " + std::to_string(n) + kDropMessage; }

TEST(Output, StalledReaderNeverHoldsAWriterAndLearnsWhatWasLost) {
  constexpr int kLines = 5000;  // about 500 KB
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Ends ends = kind.make();
    ASSERT_GE(ends.out, 0);
    ASSERT_EQ(::fcntl(ends.in, F_SETFL, O_NONBLOCK), 0);
    Output out(ends.out, false, {kCapacity, 10s});
    int wakes = 0;
    out.attach([&] { ++wakes; });

    const auto began = Clock::now();
    for (int i = 0; i < kLines; ++i) out.write(numbered(i));
    // Blocking writes would hang here for good; the bound is only for a noisy machine.
    EXPECT_LT(Clock::now() - began, 5s);
    const std::uint64_t dropped = out.dropped_total();
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(out.backlog_bytes(), kCapacity);
    EXPECT_LT(out.backlog_memory(), 2 * kCapacity);
    EXPECT_GE(wakes, 1);
    // The shared description keeps its blocking mode.
    EXPECT_EQ(::fcntl(ends.out, F_GETFL) & O_NONBLOCK, 0);

    std::string got;
    ASSERT_TRUE(read_until_drained(out, ends.in, got));
    out.write(numbered(kLines));
    ASSERT_TRUE(read_until_drained(out, ends.in, got));

    const Seen seen = parse(got);
    EXPECT_EQ(seen.other, std::vector<std::string>{});
    EXPECT_EQ(seen.warns, std::vector<std::string>{drop_warn(dropped)});
    // Whole lines in order, the dropped ones missing, the WARN before the next line.
    ASSERT_FALSE(seen.numbers.empty());
    for (std::size_t i = 1; i < seen.numbers.size(); ++i) ASSERT_LT(seen.numbers[i - 1], seen.numbers[i]);
    EXPECT_EQ(seen.numbers.size() + dropped, static_cast<std::size_t>(kLines) + 1);
    EXPECT_EQ(seen.numbers.back(), kLines);
    EXPECT_NE(got.find(drop_warn(dropped) + "\n" + numbered(kLines)), std::string::npos);
  }
}

TEST(Output, ReportsEachStallOnceWithItsOwnCount) {
  Ends ends = small_pipe();
  ASSERT_EQ(::fcntl(ends.in, F_SETFL, O_NONBLOCK), 0);
  Output out(ends.out, false, {kCapacity, 10s});
  out.attach([] {});
  std::string got;
  int next = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1000; ++i) out.write(numbered(next++));
    ASSERT_TRUE(read_until_drained(out, ends.in, got));
  }
  const std::uint64_t second = out.dropped_total();
  // Count the first round's drops from what arrived before the first WARN.
  const Seen seen = parse(got);
  ASSERT_EQ(seen.warns.size(), 2u) << got.substr(0, 300);
  const std::uint64_t before = 1000 - parse(got.substr(0, got.find("WARN"))).numbers.size();
  EXPECT_EQ(seen.warns, (std::vector<std::string>{drop_warn(before), drop_warn(second - before)}));
}

TEST(Output, WithoutADrainerAStalledReaderCostsOneWaitAndTheEndIsBounded) {
  Ends ends = small_pipe();
  const auto began = Clock::now();
  {
    Output out(ends.out, false, {kCapacity, 300ms});
    for (int i = 0; i < 2000; ++i) out.write(numbered(i));
    // One wait per line would take ten minutes.
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_GT(out.dropped_total(), 0u);
  }  // the end writes what waits, within the stall bound
  EXPECT_LT(Clock::now() - began, 8s);

  // A reader that keeps up, however slowly, loses nothing.
  Ends live = small_pipe();
  ASSERT_EQ(::fcntl(live.in, F_SETFL, O_NONBLOCK), 0);
  std::string got;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      pollfd p{live.in, POLLIN, 0};
      ::poll(&p, 1, 50);
      const ssize_t n = ::read(live.in, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (stop) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::uint64_t dropped = 0;
  {
    Output out(live.out, false, {kCapacity, 10s});
    for (int i = 0; i < 2000; ++i) out.write(numbered(i));
    dropped = out.dropped_total();
  }  // every line is out once the end has flushed
  stop = true;
  reader.join();
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(parse(got).numbers.size(), 2000u);
}

}  // namespace
}  // namespace framlet::logging

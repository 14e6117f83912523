// The drain task moves a stalled output's backlog on by itself once the
// reader comes back: through the event loop on a pipe (a descriptor of the
// output's own), by retrying on a socket (whose description is shared).
#include "runtime/log_drain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "logging/output.hpp"

namespace framlet {
namespace {

using namespace std::chrono_literals;

TEST(LogDrain, WritesTheBacklogWhenTheReaderComesBack) {
  struct Kind {
    const char* name;
    bool socket;
  };
  for (const Kind kind : {Kind{"pipe", false}, Kind{"stream socket", true}}) {
    SCOPED_TRACE(kind.name);
    int fds[2];  // [0] read, [1] written
    if (kind.socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      const int small = 4096;
      ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // The output outlives the runtime, whose request thread runs the drain.
    auto output = std::make_unique<logging::Output>(fds[1], false, logging::Output::Limits{8192, 10s});
    {
      auto runtime = Runtime::build(1);
      ASSERT_TRUE(runtime.has_value());
      const LogDrain drain = LogDrain::start(**runtime, *output);
      const std::string line = std::string(99, 'x') + "\n";
      for (int i = 0; i < 2000; ++i) output->write(line);
      ASSERT_GT(output->dropped_total(), 0u);
      ASSERT_GT(output->backlog_bytes(), 0u);

      // Only the reader acts now; nothing writes another line.
      std::string got;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (got.find("standard output was not taking them\n") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        ::poll(&p, 1, 100);
        char buf[65536];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_NE(got.find("dropped " + std::to_string(output->dropped_total()) +
                         " log lines: standard output was not taking them\n"),
                std::string::npos);
      EXPECT_EQ(output->backlog_bytes(), 0u);
    }
    output.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace framlet

// The wait for SIGINT and SIGTERM, each case in a probe process of its own (see
// signal_probe/probe.cpp).
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "../logging/line.hpp"
#include "../support/support.hpp"

namespace framlet {
namespace {

// "LEVEL target: message" for each line of standard output.
std::vector<std::string> log_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits at each '\n'. After the last newline, start equals out.size(), so a trailing newline
  // adds no empty line.
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const auto parts = logging::test_line::parse(line);
    // A line that does not parse is kept with a marker rather than dropped. The comparison then
    // fails and shows that line.
    if (!parts) {
      lines.push_back("unexpected line: " + line);
      continue;
    }
    // The level field is padded on the left (" INFO"), so its leading spaces are stripped before
    // it is joined with the target and the message.
    const auto level = parts->level.substr(parts->level.find_first_not_of(' '));
    lines.push_back(std::string(level) + " " + std::string(parts->target) + ": " + std::string(parts->rest));
  }
  return lines;
}

test::RunResult run_probe(const std::string& mode) { return test::run({FRAMLET_SIGNAL_PROBE, mode}); }

TEST(ShutdownSignal, EachSignalEndsTheWaitWithItsLineAndStaysCaught) {
  struct Case {
    const char* mode;
    const char* line;
  };
  for (const Case c : {Case{"TERM", "INFO zorvi_framlet: received SIGTERM"}, Case{"INT", "INFO zorvi_framlet: received SIGINT"}}) {
    SCOPED_TRACE(c.mode);
    const auto r = run_probe(c.mode);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(log_lines(r.out), std::vector<std::string>{c.line}) << "one line, and none for the later signals";
    EXPECT_EQ(r.err, "still running\n") << "a second SIGTERM or SIGINT changes nothing";
  }
}

TEST(ShutdownSignal, NotListeningBeforeItIsAwaited) {
  const auto r = run_probe("early");
  // No handler is installed yet, so the default action kills the probe before it can print
  // "survived". A run killed by SIGTERM is expected to report 128 + SIGTERM.
  EXPECT_EQ(r.status, 128 + SIGTERM) << "the default action ends the process";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace framlet

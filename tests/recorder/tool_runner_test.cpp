#include "recorder/tool_runner.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/run_async.hpp"
#include "../support/support.hpp"
#include "events.hpp"
#include "runtime/child.hpp"

namespace framlet {
namespace {

using namespace std::chrono_literals;

using test::fake_tool;

ToolOutcome run(const std::string& program, const std::vector<std::string>& args, std::uint64_t limit_s) {
  return test::run_async([&] { return run_tool(program, args, limit_s); });
}

// A run that could not even start is marked: the finalisation tells it apart
// from a tool that ran and failed on its input.
std::string show(const ToolOutcome& outcome) {
  if (outcome) return "ok: " + *outcome;
  return "error: " + outcome.error().message() + (outcome.error().started ? "" : " [not started]");
}

TEST(RunTool, Outcomes) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string fail = fake_tool("ffmpeg-fail");
  const std::string silent = fake_tool("ffmpeg-silent-fail");
  const Case cases[] = {
      // Standard output is the result; standard error is dropped on success.
      {"sh", {"-c", "echo 12.5; echo noise >&2"}, "ok: 12.5\n"},
      {"sh", {"-c", "printf 'a\\377b'"}, "ok: a\xEF\xBF\xBD" "b"},
      {"sh", {"-c", "exit 0"}, "ok: "},
      // Only the last line of standard error, without its line end.
      {fail, {}, "error: " + fail + " exited with exit status: 1: last error line"},
      {silent, {}, "error: " + silent + " exited with exit status: 1: "},
      {"sh", {"-c", "printf 'one\\r\\nlast\\r\\n' >&2; exit 2"}, "error: sh exited with exit status: 2: last"},
      {"sh", {"-c", "printf 'one\\ntwo' >&2; exit 3"}, "error: sh exited with exit status: 3: two"},
      {"sh", {"-c", "printf 'one\\n\\n' >&2; exit 4"}, "error: sh exited with exit status: 4: "},
      {"sh", {"-c", "printf 'one\\n\\377\\n' >&2; exit 5"}, "error: sh exited with exit status: 5: \xEF\xBF\xBD"},
      {"sh", {"-c", "echo one >&2; echo last >&2; kill -KILL $$"},
       "error: sh exited with signal: 9 (SIGKILL): last"},
      {"framlet-no-such-ffprobe", {}, "error: could not run framlet-no-such-ffprobe: No such file or directory (os error 2) [not started]"},
      {"/nonexistent/ffprobe", {}, "error: could not run /nonexistent/ffprobe: No such file or directory (os error 2) [not started]"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(run(c.program, c.args, 30)), c.expected) << c.program << " " << testing::PrintToString(c.args);
}

TEST(RunTool, ReadsBothStreamsWhileWaiting) {
  // A megabyte on standard error before anything on standard output: reading the
  // streams one after the other, or only after the exit, would block the child.
  const auto start = std::chrono::steady_clock::now();
  const ToolOutcome outcome =
      run("sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero | tr '\\0' a"}, 20);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // Only the head of the megabyte is kept, and the cut is marked.
  EXPECT_EQ(*outcome, std::string(kToolOutputLimit, 'a') + std::string(kOutputCutMark));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(RunTool, KeptOutputIsBounded) {
  struct Case {
    std::string script;
    std::string expected;
  };
  const std::string limit = std::to_string(kToolOutputLimit);
  const std::string over = std::to_string(kToolOutputLimit + 1);
  const std::string mark(kOutputCutMark);
  const Case cases[] = {
      // Exactly the limit is whole; one byte more is cut and marked.
      {"head -c " + limit + " /dev/zero | tr '\\0' a", "ok: " + std::string(kToolOutputLimit, 'a')},
      {"head -c " + over + " /dev/zero | tr '\\0' a", "ok: " + std::string(kToolOutputLimit, 'a') + mark},
      // Standard error keeps its tail, so the last line still tells why.
      {"head -c 5000000 /dev/zero | tr '\\0' e >&2; echo >&2; echo why >&2; exit 1",
       "error: sh exited with exit status: 1: why"},
      // One endless line: its end is kept, behind the mark.
      {"head -c 5000000 /dev/zero | tr '\\0' e >&2; exit 1",
       "error: sh exited with exit status: 1: " + mark + std::string(kToolOutputLimit, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(show(run("sh", {"-c", c.script}, 30)), c.expected) << c.script;
}

TEST(RunTool, MissingProgramFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  const ToolOutcome outcome = run("framlet-no-such-ffprobe", {}, 60);
  EXPECT_FALSE(outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A limit of any count is a deadline ahead, never one already past (a count the
// clock cannot add is cut to 30 years).
TEST(RunTool, LimitsOfAnyCountLieAhead) {
  for (const std::uint64_t limit_s : test::kDurationCounts) {
    EXPECT_EQ(show(run("sh", {"-c", "echo fine"}, limit_s)), "ok: fine\n") << limit_s;
  }
}


TEST(RunTool, TimeLimitKillsTheJob) {
  test::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  ::setenv("FAKE_TOOL_PID_FILE", pid_file.c_str(), 1);
  const std::string program = fake_tool("ffmpeg-hang");
  const auto start = std::chrono::steady_clock::now();
  const ToolOutcome outcome = run(program, {}, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv("FAKE_TOOL_PID_FILE");

  EXPECT_EQ(show(outcome), "error: " + program + " took longer than 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  const pid_t pid = std::atoi(test::read_file(pid_file).c_str());
  ASSERT_GT(pid, 0);
  // run_async returns once the background reap is done: the child is gone.
  EXPECT_TRUE(test::process_dead(pid));
}

// A tool that outlives its SIGKILL, as one stuck in the kernel does (played by
// one whose kills are withheld): the run still fails at its limit, and the
// background reap gives the tool up kKillWaitLimit after the kill instead of
// waiting for it for ever; dropping it then kills it.
TEST(RunTool, ToolThatOutlivesItsKillIsGivenUpInTheBackground) {
  test::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  ::setenv("FAKE_TOOL_PID_FILE", pid_file.c_str(), 1);
  const std::string program = fake_tool("ffmpeg-hang");
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration returned_after{};
  std::optional<ToolOutcome> outcome;
  {
    const WithheldKills withheld;
    outcome = test::run_async([&]() -> Awaitable<ToolOutcome> {
      std::vector<std::string> args;
      ToolOutcome run = co_await run_tool(program, std::move(args), 1);
      returned_after = std::chrono::steady_clock::now() - start;
      co_return run;
    });
  }
  const auto all_done = std::chrono::steady_clock::now() - start;
  ::unsetenv("FAKE_TOOL_PID_FILE");

  EXPECT_EQ(show(*outcome), "error: " + program + " took longer than 1s");
  EXPECT_GE(returned_after, 1s);
  EXPECT_LT(returned_after, 1s + kKillWaitLimit) << "the run waited for the killed tool";
  EXPECT_GE(all_done, 1s + kKillWaitLimit);
  EXPECT_LT(all_done, 1s + kKillWaitLimit + 10s);
  const pid_t pid = std::atoi(test::read_file(pid_file).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_dead(pid));
}

}  // namespace
}  // namespace framlet

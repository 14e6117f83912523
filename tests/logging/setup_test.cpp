// init_logging and apply_log_level in a fresh process each time: the probe runs
// its steps (see probe/probe.cpp) and the test reads what reached stdout/stderr.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/support.hpp"
#include "line.hpp"

namespace framlet::logging {
namespace {

// The probe path comes from the build; the steps follow it as separate arguments.
test::RunResult run_probe(const std::vector<std::string>& steps, std::optional<std::string> env) {
  std::vector<std::string> argv{FRAMLET_LOGGING_PROBE};
  argv.insert(argv.end(), steps.begin(), steps.end());
  test::RunOptions options;
  // Without a value the variable is listed for removal, so cases without FRAMLET_LOG don't depend
  // on the caller's environment.
  if (env) options.set_env["FRAMLET_LOG"] = *env;
  else options.unset_env.push_back("FRAMLET_LOG");
  return test::run(argv, options);
}

std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto nl = out.find('\n', start);
    if (nl == std::string::npos) {
      // A trailing fragment with no "\n" is kept with a marker, so it can never equal an expected
      // line and shows up in the failure; "a\n" gives {"a"}, and "" gives no lines.
      lines.push_back(out.substr(start) + "<no line break>");
      break;
    }
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Each line checked against the layout, then summarised: consecutive "probe"
// events of one target become "target:EWI" (their level initials), any other
// event "LEVEL target: message".
std::vector<std::string> summary(const std::string& out) {
  std::vector<std::string> result;
  std::string last_target;
  for (const auto& line : split_lines(out)) {
    const auto parts = test_line::parse(line);
    if (!parts) {
      result.push_back("unexpected line: " + line);
      last_target.clear();
      continue;
    }
    // Drops the level's padding: " WARN" becomes "WARN", while "ERROR" stays as it is. The level
    // was checked, so it always holds a letter.
    const std::string_view level = parts->level.substr(parts->level.find_first_not_of(' '));
    // A run of probe lines collapses to one entry. For example, framlet::app at ERROR, WARN and
    // INFO gives "framlet::app:EWI". Clearing last_target after any other line makes the next
    // probe line start a new entry. result.back() always exists here because targets are never
    // empty.
    if (parts->rest == "probe") {
      if (last_target != parts->target) {
        last_target = parts->target;
        result.push_back(last_target + ":");
      }
      result.back() += level[0];
    } else {
      result.push_back(std::string(level) + " " + std::string(parts->target) + ": " + std::string(parts->rest));
      last_target.clear();
    }
  }
  return result;
}

// What one "emit" step gives when every target passes the same levels.
std::vector<std::string> all(std::string_view levels) {
  std::vector<std::string> out;
  for (std::string_view t : {"zorvi_framlet", "framlet::app", "framlet::logging", "framlet_x", "mosquitto", "other"})
    out.push_back(std::string(t) + ":" + std::string(levels));
  return out;
}

// Concatenates the pieces in order, so an expected output reads as emit blocks and report lines in
// sequence.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "other" is not named in this filter and is missing from kDefaultEmit. Mosquitto stops at WARN,
// and the rest stop at INFO.
const std::string kDefault = "zorvi_framlet=info,framlet=info,mosquitto=warn";
const std::vector<std::string> kDefaultEmit{"zorvi_framlet:EWI", "framlet::app:EWI", "framlet::logging:EWI",
                                            "framlet_x:EWI", "mosquitto:EW"};

TEST(Setup, StartupChoiceAndLiveChanges) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::vector<std::string> steps;
    std::vector<std::string> out;
    std::string err;
  };
  // The out field is the summary form of stdout. The err field is the exact stderr text, where
  // refused configured pieces are reported one line each.
  const Case cases[] = {
      {"configured level applies, a change applies and is reported",
       std::nullopt,
       {"init:" + kDefault, "emit", "apply:debug", "emit"},
       join({kDefaultEmit, {"INFO framlet::logging: log level is now \"debug\""}, all("EWID")}),
       ""},
      {"FRAMLET_LOG keeps precedence over every change",
       "debug",
       {"init:error", "emit", "apply:trace", "emit"},
       join({all("EWID"),
             {"INFO framlet::logging: logging.level is now \"trace\", but FRAMLET_LOG is set and keeps precedence"},
             all("EWID")}),
       ""},
      {"FRAMLET_LOG with one bad directive is ignored silently",
       "framlet=loud",
       {"init:framlet=info", "emit", "apply:warn", "emit"},
       join({{"framlet::app:EWI", "framlet::logging:EWI", "framlet_x:EWI"}, all("EW")}),
       ""},
      {"FRAMLET_LOG that is not UTF-8 is ignored", "debug,\xFF", {"init:error", "emit"}, all("E"), ""},
      {"empty FRAMLET_LOG silences the process", "", {"init:trace", "emit", "apply:trace", "emit"}, {}, ""},
      {"bad configured piece is dropped with a line",
       std::nullopt,
       {"init:framlet=info,x==y", "emit"},
       {"framlet::app:EWI", "framlet::logging:EWI", "framlet_x:EWI"},
       "ignoring `x==y`: more than one `=`\n"},
      {"empty configured text lets errors through", std::nullopt, {"init:", "emit"}, all("E"), ""},
      {"configured text without a valid piece lets errors through",
       std::nullopt,
       {"init:loud=,=x", "emit"},
       all("E"),
       "ignoring `loud=`: missing level after `=`\nignoring `=x`: missing target before `=`\n"},
      {"refused change keeps the running filter",
       std::nullopt,
       {"init:" + kDefault, "apply:x==y", "emit"},
       join({{"WARN framlet::logging: logging.level \"x==y\" is not a valid filter (more than one `=`); keeping the "
              "current level"},
             kDefaultEmit}),
       ""},
      {"the given text is quoted with escapes",
       std::nullopt,
       {"init:" + kDefault, "apply:framlet=\"x\\"},
       {"WARN framlet::logging: logging.level \"framlet=\\\"x\\\\\" is not a valid filter (invalid level `\"x\\` "
        "(expected trace, debug, info, warn, error, off or 0 to 5)); keeping the current level"},
       ""},
      {"change to the empty text silences even its own report",
       std::nullopt,
       {"init:" + kDefault, "apply:", "emit", "apply:debug", "emit"},
       join({{"INFO framlet::logging: log level is now \"debug\""}, all("EWID")}),
       ""},
      {"change to warn hides its own report", std::nullopt, {"init:" + kDefault, "apply:warn", "emit"}, all("EW"), ""},
      {"nothing before set-up reaches the output",
       std::nullopt,
       {"emit", "apply:debug", "emit", "init:error", "emit"},
       all("E"),
       ""},
      {"a second set-up keeps the first", std::nullopt, {"init:error", "init:trace", "emit"}, all("E"), ""},
      {"the library's level follows the filter",
       std::nullopt,
       {"max:mosquitto", "init:" + kDefault, "max:mosquitto", "apply:framlet=info,mosquitto=debug", "max:mosquitto"},
       {"INFO framlet::logging: log level is now \"framlet=info,mosquitto=debug\""},
       "mosquitto=0\nmosquitto=2\nmosquitto=4\n"},
  };
  // The exit status, the summarised stdout and the whole stderr are compared. A line that breaks
  // the layout appears as "unexpected line: ..." and fails the out comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_probe(c.steps, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(summary(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// 8 threads of 150 lines give 1200 lines. Every line must parse whole, with its thread's i in
// order and a payload of only that thread's letter, so bytes of two lines mixed together break
// either the parse or the payload check.
TEST(Setup, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kEach = 150;
  constexpr std::size_t kPayload = 9000;  // beyond PIPE_BUF, so a line takes several pipe writes
  const auto r = run_probe({"init:info", "storm:" + std::to_string(kThreads) + ":" + std::to_string(kEach) + ":" +
                                             std::to_string(kPayload)},
                           std::nullopt);
  ASSERT_EQ(r.status, 0);
  // operator[] starts each thread's counter at 0 on first sight.
  std::map<int, int> next;  // per thread, the next expected i
  int lines = 0;
  for (const auto& line : split_lines(r.out)) {
    const auto parts = test_line::parse(line);
    ASSERT_TRUE(parts && parts->level == " INFO" && parts->target == "framlet::app") << line.substr(0, 200);
    int t = -1, i = -1, used = 0;
    const std::string rest(parts->rest);
    // %n stores how many characters were consumed and isn't counted in the return, so 2 means both
    // numbers matched. The payload starts at rest[used].
    ASSERT_EQ(std::sscanf(rest.c_str(), "storm thread=%d i=%d payload=%n", &t, &i, &used), 2) << rest.substr(0, 200);
    ASSERT_TRUE(t >= 0 && t < kThreads) << t;
    // Each thread's own events must arrive in the order it emitted them.
    EXPECT_EQ(i, next[t]++);
    // t is below 8, so 'a' + t equals the probe's 'a' + t % 26.
    EXPECT_EQ(rest.substr(static_cast<std::size_t>(used)), std::string(kPayload, static_cast<char>('a' + t)));
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST(Setup, FailedWritesAreDroppedQuietly) {
  // Standard output as it stands at set-up is the one written to.
  const auto r = run_probe({"devfull", "init:trace", "emit", "storm:2:50:5000"}, std::nullopt);
  // Writes to /dev/full fail, yet the process must still exit with 0 and print nothing on stderr.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Runs the probe with standard output on a pseudo-terminal and returns what it wrote.
std::string run_on_terminal(const std::vector<std::string>& steps, const std::vector<std::string>& env) {
  // On failure the returned text can't contain the expected sequences, so the checks fail with it
  // printed.
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  std::vector<std::string> argv{FRAMLET_LOGGING_PROBE};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // execve needs mutable char pointers, so the environment is copied. envp holds only the given
  // entries, so the child sees nothing else, not even FRAMLET_LOG.
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  // In the child, standard output becomes the terminal's slave side, and both original descriptors
  // are closed before exec. Status 127 marks a failed exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, STDOUT_FILENO);
    ::close(master);
    ::close(slave);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;  // EIO once the child has closed the terminal
  }
  ::close(master);
  int status = 0;
  // Retries on EINTR, so the child is always reaped before returning.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// NO_COLOR=1 is set, and the escapes are still expected on a terminal.
TEST(Setup, StyledOnATerminalEvenWithNoColor) {
  const std::string out = run_on_terminal({"init:framlet::app=info", "emit"}, {"NO_COLOR=1"});
  // The target is dim, INFO is green after two padding spaces, and ERROR is red with one space,
  // keeping the five-character level width.
  EXPECT_NE(out.find("\x1b[2mframlet::app:\x1b[0m probe"), std::string::npos) << out;
  EXPECT_NE(out.find("  \x1b[32mINFO\x1b[0m "), std::string::npos) << out;
  EXPECT_NE(out.find(" \x1b[31mERROR\x1b[0m "), std::string::npos) << out;

  // The same steps into a pipe: no escape sequences at all.
  const auto piped = run_probe({"init:framlet::app=info", "emit"}, std::nullopt);
  // Into a pipe the output holds no ESC byte at all, and the lines still fit the plain layout.
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(summary(piped.out), (std::vector<std::string>{"framlet::app:EWI"}));
}

}  // namespace
}  // namespace framlet::logging

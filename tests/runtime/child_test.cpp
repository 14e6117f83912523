#include "runtime/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "../support/run_async.hpp"
#include "../support/support.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Stdio = Child::Stdio;

using test::run_async;

Awaitable<std::string> read_to_end(asio::readable_pipe& pipe) {
  std::string data;
  std::array<char, 4096> buf;
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    data.append(buf.data(), n);
    if (ec) co_return data;
  }
}

std::expected<Child, ChildError> spawn(std::string_view program, const std::vector<std::string>& args,
                                       Child::Options options, const asio::any_io_executor& ex) {
  return Child::spawn(ex, program, args, options);
}


bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!test::process_dead(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void write_script(const std::filesystem::path& path, std::string_view body, bool executable = true) {
  test::write_file(path, body);
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

TEST(DescribeExit, WritesThePlatformsTexts) {
  struct Case {
    int raw;
    std::string_view text;
  };
  const Case cases[] = {
      {0x0000, "exit status: 0"},
      {0x0100, "exit status: 1"},
      {0xFF00, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_exit(ExitStatus(c.raw)), c.text) << c.raw;
  EXPECT_EQ(describe_exit(WaitResult(std::unexpected(ChildError{ECHILD}))), "No child processes (os error 10)");
}

TEST(Child, ReportsHowAProgramEnded) {
  struct Case {
    std::string script;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    const std::string text = run_async([&]() -> Awaitable<std::string> {
      const auto ex = co_await asio::this_coro::executor;
      auto child = spawn("sh", {"-c", c.script}, {}, ex);
      if (!child) co_return child.error().message();
      co_return describe_exit(co_await child->wait());
    });
    EXPECT_EQ(text, c.text) << c.script;
  }
}

TEST(Child, SpawnFailuresCarryThePlatformsErrorText) {
  test::TempDir dir;
  write_script(dir / "not-executable", "#!/bin/sh\nexit 0\n", false);
  write_script(dir / "bad-format", "this is no program\n");
  std::filesystem::create_directory(dir / "a-directory");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"framlet-no-such-program", {}, "No such file or directory (os error 2)"},
      {(dir / "missing").string(), {}, "No such file or directory (os error 2)"},
      {(dir / "not-executable").string(), {}, "Permission denied (os error 13)"},
      {(dir / "a-directory").string(), {}, "Permission denied (os error 13)"},
      // Only exec itself can tell: the error comes back from the forked child.
      {(dir / "bad-format").string(), {}, "Exec format error (os error 8)"},
      {"", {}, "No such file or directory (os error 2)"},
      {"echo", {std::string("a\0b", 3)}, "Invalid argument (os error 22)"},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    auto child = spawn(c.program, c.args, {}, ioc.get_executor());
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().message(), c.error) << c.program;
  }
}

TEST(Child, LooksUpBareNamesInPathLikeExecvp) {
  test::TempDir dir;
  write_script(dir / "first" / "framlet-tool", "#!/bin/sh\necho first\n", false);
  write_script(dir / "second" / "framlet-tool", "#!/bin/sh\necho second\n");
  auto output = [&](const std::string& path) {
    ScopedEnv env("PATH", path);
    return run_async([]() -> Awaitable<std::string> {
      const auto ex = co_await asio::this_coro::executor;
      auto child = spawn("framlet-tool", {}, {.out = Stdio::Pipe}, ex);
      if (!child) co_return child.error().message();
      auto out = child->take_stdout();
      std::string text = co_await read_to_end(out);
      co_await child->wait();
      co_return text;
    });
  };
  // A file that is not executable is passed over, as execvp does.
  EXPECT_EQ(output((dir / "first").string() + ":" + (dir / "second").string()), "second\n");
  EXPECT_EQ(output((dir / "first").string()), "Permission denied (os error 13)");
  EXPECT_EQ(output((dir / "nowhere").string()), "No such file or directory (os error 2)");
}

TEST(Child, PipesAndNullDevice) {
  const auto [echoed, streams] = run_async([]() -> Awaitable<std::pair<std::string, std::string>> {
    const auto ex = co_await asio::this_coro::executor;
    auto cat = spawn("cat", {}, {.in = Stdio::Pipe, .out = Stdio::Pipe}, ex);
    if (!cat) co_return std::pair{cat.error().message(), std::string()};
    {
      auto in = cat->take_stdin();
      const std::string line = "hello\n";
      co_await asio::async_write(in, asio::buffer(line), asio::use_awaitable);
    }  // closing stdin ends cat
    auto cat_out = cat->take_stdout();
    std::string echoed = co_await read_to_end(cat_out);
    co_await cat->wait();

    auto sh = spawn("sh", {"-c", "readlink /proc/$$/fd/0 /proc/$$/fd/2"}, {.out = Stdio::Pipe}, ex);
    if (!sh) co_return std::pair{sh.error().message(), std::string()};
    auto sh_out = sh->take_stdout();
    std::string streams = co_await read_to_end(sh_out);
    co_await sh->wait();
    co_return std::pair{echoed, streams};
  });
  EXPECT_EQ(echoed, "hello\n");
  EXPECT_EQ(streams, "/dev/null\n/dev/null\n");
}

// What a child inherits: no stray descriptors, no ignored or blocked signals, a
// process group of its own.
TEST(Child, StartsClean) {
  // A descriptor without CLOEXEC, a blocked and an ignored signal in the parent.
  const int leaky = ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 100);
  ASSERT_EQ(leaky, 100);
  ::fcntl(leaky, F_SETFD, 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);  // the io_context threads inherit it
  auto old_hup = std::signal(SIGHUP, SIG_IGN);

  struct Seen {
    std::string fds, status;
    pid_t pid = 0, pgid = 0;
  };
  const Seen seen = run_async([]() -> Awaitable<Seen> {
    const auto ex = co_await asio::this_coro::executor;
    Seen s;
    auto ls = spawn("ls", {"/proc/self/fd"}, {.out = Stdio::Pipe}, ex);
    auto cat = spawn("cat", {"/proc/self/status"}, {.in = Stdio::Pipe, .out = Stdio::Pipe}, ex);
    if (!ls || !cat) co_return s;
    s.pid = cat->pid();
    s.pgid = ::getpgid(cat->pid());
    auto ls_out = ls->take_stdout();
    s.fds = co_await read_to_end(ls_out);
    auto cat_out = cat->take_stdout();
    s.status = co_await read_to_end(cat_out);
    co_await ls->wait();
    co_await cat->wait();
    co_return s;
  });

  std::signal(SIGHUP, old_hup);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaky);

  // ls's own directory descriptor is 3; nothing of the parent's got through.
  EXPECT_EQ(seen.fds, "0\n1\n2\n3\n");
  EXPECT_NE(seen.status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << seen.status;
  EXPECT_NE(seen.status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << seen.status;
  EXPECT_GT(seen.pid, 0);
  EXPECT_EQ(seen.pgid, seen.pid);
}

TEST(Child, WaitWithATimeLimitThenKill) {
  struct Seen {
    bool timed_out = false;
    bool running_after = false;
    std::string killed;
    std::chrono::steady_clock::duration waited{};
  };
  const Seen seen = run_async([]() -> Awaitable<Seen> {
    Seen s;
    const auto ex = co_await asio::this_coro::executor;
    auto cat = spawn("cat", {}, {.in = Stdio::Pipe}, ex);
    if (!cat) co_return s;
    const auto start = std::chrono::steady_clock::now();
    auto first = co_await cat->wait_for(100ms);
    s.waited = std::chrono::steady_clock::now() - start;
    s.timed_out = !first.has_value();
    auto now = cat->try_wait();
    s.running_after = now && !*now;
    (void)cat->kill();
    auto second = co_await cat->wait_for(10s);
    s.killed = second ? describe_exit(*second) : "still running";
    co_return s;
  });
  EXPECT_TRUE(seen.timed_out);
  EXPECT_GE(seen.waited, 100ms);
  EXPECT_LT(seen.waited, 5s);
  EXPECT_TRUE(seen.running_after);
  EXPECT_EQ(seen.killed, "signal: 9 (SIGKILL)");
}

// The stand-in for a child that outlives SIGKILL: while a guard lives, kill()
// reports success and the child runs on; dropping a Child still kills it.
TEST(Child, WithheldKillsLeaveKillWithoutEffectButNotTheDrop) {
  struct Seen {
    bool kill_reported = false;
    bool ran_on = false;
    pid_t dropped = 0;
    std::string after_guard;
  };
  const Seen seen = run_async([]() -> Awaitable<Seen> {
    Seen s;
    const auto ex = co_await asio::this_coro::executor;
    auto kept = spawn("sleep", {"60"}, {}, ex);
    auto dropped = spawn("sleep", {"60"}, {}, ex);
    if (!kept || !dropped) co_return s;
    {
      const WithheldKills outer;
      { const WithheldKills inner; }  // the end of a nested guard does not end the outer one
      s.kill_reported = kept->kill().has_value();
      const std::optional<WaitResult> ended = co_await kept->wait_for(300ms);
      s.ran_on = !ended;
      s.dropped = dropped->pid();
      dropped = std::unexpected(ChildError{0});
    }
    (void)kept->kill();
    const std::optional<WaitResult> killed = co_await kept->wait_for(10s);
    s.after_guard = killed ? describe_exit(*killed) : "still running";
    co_return s;
  });
  EXPECT_TRUE(seen.kill_reported);
  EXPECT_TRUE(seen.ran_on);
  ASSERT_GT(seen.dropped, 0);
  EXPECT_TRUE(test::process_dead(seen.dropped));
  EXPECT_EQ(seen.after_guard, "signal: 9 (SIGKILL)");
}

TEST(Child, ExitWithinTheLimitIsReported) {
  const std::string text = run_async([]() -> Awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    auto sh = spawn("sh", {"-c", "exit 7"}, {}, ex);
    if (!sh) co_return sh.error().message();
    auto r = co_await sh->wait_for(30s);
    co_return r ? describe_exit(*r) : "timed out";
  });
  EXPECT_EQ(text, "exit status: 7");
}

TEST(Child, DroppingARunningChildKillsItsGroupAndReapsIt) {
  pid_t child_pid = 0, grandchild_pid = 0;
  run_async([&]() -> Awaitable<bool> {
    const auto ex = co_await asio::this_coro::executor;
    auto sh = spawn("sh", {"-c", "sleep 60 & echo $!; wait"}, {.out = Stdio::Pipe}, ex);
    if (!sh) co_return false;
    child_pid = sh->pid();
    auto out = sh->take_stdout();
    std::array<char, 32> buf{};
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    grandchild_pid = std::atoi(std::string(buf.data(), n).c_str());
    co_return true;  // `sh` goes out of scope while running
  });
  ASSERT_GT(child_pid, 0);
  ASSERT_GT(grandchild_pid, 0);
  // Reaped, not left as a zombie.
  EXPECT_EQ(::kill(child_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(dies_within(grandchild_pid, 5s));
}

// A process that holds another under ptrace without ever waiting for it: once
// the tracee dies, its parent cannot reap it until the tracer lets go, the way
// a capture stuck in a driver cannot die before it leaves the driver.
class Tracer {
 public:
  // Attaches to `pid`; the error number when the system forbids it.
  static std::expected<Tracer, int> attach(pid_t pid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    const pid_t tracer = ::fork();
    if (tracer < 0) return std::unexpected(errno);
    if (tracer == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int e = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 0 : errno;
      if (::write(report[1], &e, sizeof e) != sizeof e) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(report[1]);
    int e = EIO;
    const bool reported = ::read(report[0], &e, sizeof e) == sizeof e;
    ::close(report[0]);
    Tracer t(tracer);
    if (!reported || e != 0) return std::unexpected(reported ? e : EIO);
    return t;
  }
  Tracer(Tracer&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Tracer& operator=(Tracer&&) = delete;
  ~Tracer() { stop(); }

  pid_t pid() const noexcept { return pid_; }

  // Kills the tracer and reaps it: its tracee is released to its parent.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  explicit Tracer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

bool proc_entry_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(Child, DroppingAChildThatCannotBeReapedReturnsWithinABound) {
  asio::io_context ioc;
  auto child = spawn("sleep", {"60"}, {}, ioc.get_executor());
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = child->pid();
  auto tracer = Tracer::attach(pid);
  if (!tracer) {
    ::kill(pid, SIGKILL);
    GTEST_SKIP() << "cannot trace a child here: " << std::strerror(tracer.error());
  }

  // Should the drop wait for ever, the tracer is killed after a while, so the
  // test fails instead of hanging.
  std::atomic<bool> dropped = false;
  std::jthread watchdog([&, tracer_pid = tracer->pid()] {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!dropped && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    if (!dropped) ::kill(tracer_pid, SIGKILL);
  });
  const auto begin = std::chrono::steady_clock::now();
  child = std::unexpected(ChildError{0});  // drops the child: SIGKILL, then a bounded wait
  const auto took = std::chrono::steady_clock::now() - begin;
  dropped = true;
  watchdog.join();
  EXPECT_LT(took, 10s) << "the drop waited for a child that cannot be reaped";
  EXPECT_TRUE(proc_entry_exists(pid)) << "held by its tracer, it cannot have been reaped";

  // Released, it is reaped by the next spawn or drop.
  tracer->stop();
  auto next = spawn("true", {}, {}, ioc.get_executor());
  ASSERT_TRUE(next) << next.error().message();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (proc_entry_exists(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    next = spawn("true", {}, {}, ioc.get_executor());
  }
  EXPECT_FALSE(proc_entry_exists(pid)) << "left as a zombie";
}

// A worker runs the coroutines of many tasks: a child dropped there is killed
// and reaped in the background, so the drop returns at once even while the
// child cannot be reaped yet (held by its tracer), and it is reaped as soon as
// it can be, with no later spawn or drop to do it.
TEST(Child, DroppingARunningChildOnAWorkerNeverWaitsAndLeavesNoZombie) {
  struct Seen {
    std::string skipped;
    pid_t pid = 0;
    std::chrono::steady_clock::duration drop{};
    bool held = false;
  };
  auto rt = test::make_runtime(2);
  auto on_worker = [&]() -> Awaitable<Seen> {
    Seen seen;
    const auto ex = co_await asio::this_coro::executor;
    auto child = spawn("sleep", {"60"}, {}, ex);
    if (!child) {
      seen.skipped = child.error().message();
      co_return seen;
    }
    seen.pid = child->pid();
    auto tracer = Tracer::attach(seen.pid);
    if (!tracer) {
      seen.skipped = std::string("cannot trace a child here: ") + std::strerror(tracer.error());
      co_return seen;
    }
    const auto begin = std::chrono::steady_clock::now();
    child = std::unexpected(ChildError{0});
    seen.drop = std::chrono::steady_clock::now() - begin;
    asio::steady_timer pause(ex, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    seen.held = proc_entry_exists(seen.pid);
    tracer->stop();  // from now on only the background reaping can take it
    co_return seen;
  };
  const Seen seen = rt->block_on(
      asio::co_spawn(asio::make_strand(rt->context()), on_worker, asio::use_awaitable_t<asio::any_io_executor>()));
  if (!seen.skipped.empty()) GTEST_SKIP() << seen.skipped;
  EXPECT_LT(seen.drop, 500ms) << "the drop waited on a worker";
  EXPECT_TRUE(seen.held) << "held by its tracer, it cannot have been reaped";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (proc_entry_exists(seen.pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(proc_entry_exists(seen.pid)) << "left as a zombie";
}

// The runtime's end destroys a background reaping still under way (its child
// held by a tracer): the end waits for the child at most the drop's bound,
// and the child, released later, is reaped by the next spawn.
TEST(Child, RuntimeEndTakesOverABackgroundReaping) {
  auto rt = test::make_runtime(2);
  // In an optional, so that it goes before the runtime whose context it runs on.
  auto strand_owner = std::make_optional(asio::make_strand(rt->context()));
  const auto& strand = *strand_owner;
  const auto on_worker = asio::use_awaitable_t<asio::any_io_executor>();
  std::optional<Child> child;
  rt->block_on(asio::co_spawn(strand, [&]() -> Awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto spawned = spawn("sleep", {"60"}, {}, ex);
    if (spawned) child.emplace(std::move(*spawned));
  }, on_worker));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto tracer = Tracer::attach(pid);  // from this thread, so that it outlives the workers
  if (!tracer) {
    child.reset();
    GTEST_SKIP() << "cannot trace a child here: " << std::strerror(tracer.error());
  }
  rt->block_on(asio::co_spawn(strand, [&]() -> Awaitable<void> {
    child.reset();
    co_return;
  }, on_worker));

  strand_owner.reset();
  const auto begin = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "the runtime's end waited for the child";
  EXPECT_TRUE(proc_entry_exists(pid)) << "held by its tracer, it cannot have been reaped";

  tracer->stop();
  asio::io_context ioc;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (proc_entry_exists(pid) && std::chrono::steady_clock::now() < deadline) {
    auto next = spawn("true", {}, {}, ioc.get_executor());
    ASSERT_TRUE(next) << next.error().message();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(proc_entry_exists(pid)) << "left as a zombie";
}

// The death signal: a process that spawned a child through Child is SIGKILLed,
// and its child must not outlive it.
TEST(Child, DiesWithTheProcessThatSpawnedIt) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    // Orphans get reparented to this process, so it can see how they end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t helper = ::fork();
    if (helper == 0) {
      // The helper: spawns a long sleeper from a worker thread of its runtime,
      // reports its pid, and waits.
      asio::io_context ioc;
      auto body = [&]() -> Awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto sleeper = spawn("sleep", {"60"}, {}, ex);
        if (!sleeper) ::_exit(3);
        const pid_t pid = sleeper->pid();
        if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(4);
        co_await sleeper->wait();
      };
      asio::co_spawn(asio::make_strand(ioc), body, [](std::exception_ptr) {});
      std::jthread worker([&] { ioc.run(); });
      worker.join();
      ::_exit(5);
    }
    pid_t sleeper = 0;
    pollfd pfd{report[0], POLLIN, 0};
    if (::poll(&pfd, 1, 10'000) != 1 || ::read(report[0], &sleeper, sizeof sleeper) != sizeof sleeper) ::_exit(10);
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(sleeper, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(sleeper, SIGKILL);
        ::_exit(11);
      }
      ::usleep(5'000);
    }
    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 12);
  }
  ::close(report[0]);
  ::close(report[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: no pid reported, 11: the sleeper outlived its parent, 12: it ended otherwise.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Many children spawned at once from every worker thread: each sees exactly its
// own input and ends when its own stdin closes (a pipe end leaked into a sibling
// would keep it waiting).
TEST(Child, ConcurrentSpawnsFromAllWorkers) {
  constexpr int kChildren = 48;
  asio::io_context ioc;
  std::atomic<int> good{0};
  std::vector<std::string> failures(kChildren);
  for (int i = 0; i < kChildren; ++i) {
    auto body = [&, i]() -> Awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto cat = spawn("cat", {}, {.in = Stdio::Pipe, .out = Stdio::Pipe}, ex);
      if (!cat) {
        failures[i] = cat.error().message();
        co_return;
      }
      const std::string line = "child " + std::to_string(i) + "\n";
      {
        auto in = cat->take_stdin();
        co_await asio::async_write(in, asio::buffer(line), asio::use_awaitable);
      }
      auto out = cat->take_stdout();
      const std::string echoed = co_await read_to_end(out);
      auto end = co_await cat->wait_for(20s);
      if (echoed == line && end && *end && **end == ExitStatus(0)) ++good;
      else failures[i] = "echoed " + echoed + (end ? " ended" : " hung");
    };
    asio::co_spawn(asio::make_strand(ioc), body, [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back([&] { ioc.run(); });
    ioc.run();
  }
  EXPECT_EQ(good.load(), kChildren);
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(failures[i], "") << i;
}

}  // namespace
}  // namespace framlet

#pragma once
// Child processes owned by a task: spawned with fork + exec, waited for through a
// pidfd on the runtime, killed (with their whole process group) and reaped when
// their owner lets go of them.
//
// Dropping a running child on a thread of the runtime never waits (a worker
// serves many tasks): the child gets SIGKILL and is reaped in the background,
// by a reaper on the workers that waits on its pidfd for as long as it takes.
// Dropped anywhere else (the runtime's end, which destroys the frames and
// reapers still suspended; a bare context), it is waited for at most a second: a process stuck in the kernel (a hung driver) cannot die
// before it leaves it, and the service's end must not hang on it. Such a
// child is left as it is and reaped by a later spawn or drop once it has
// ended (at exit, init reaps it). For the same reason an owner that kills a
// child waits for its end at most kKillWaitLimit and then gives it up: no
// task is held for ever by a process the kernel will not let die.
//
// A Child and its pipes are I/O objects of the context of their executor: they
// must be gone before that context (the Runtime) is destroyed.
//
// Every child is started with PR_SET_PDEATHSIG(SIGKILL), so a service killed
// outright does not leave FFmpeg running with the camera and a capture file that
// the next start would finalise under it. The kernel sends that signal when the
// *thread* that forked exits, not the process: spawn only from the runtime's
// worker threads, which live as long as the service.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "runtime/runtime.hpp"

namespace framlet {

// An operating-system error of spawning or waiting, kept as its errno.
struct ChildError {
  int err = 0;
  // "{description} (os error {err})".
  std::string message() const;
};

// How a child ended, as waitpid() reported it.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) noexcept : raw_(raw) {}
  int raw() const noexcept { return raw_; }
  bool exited() const noexcept;
  int code() const noexcept;         // the exit code; -1 when killed by a signal
  int signal() const noexcept;       // the signal that killed it; 0 when it exited
  bool core_dumped() const noexcept;
  bool success() const noexcept { return exited() && code() == 0; }
  bool operator==(const ExitStatus&) const = default;

 private:
  int raw_;
};

using WaitResult = std::expected<ExitStatus, ChildError>;

// How long an owner waits for a child to end after kill(). SIGKILL ends any
// process at once unless it is stuck in the kernel; past this limit the owner
// gives the child up (and drops it, which leaves it to a later reaping).
inline constexpr std::chrono::seconds kKillWaitLimit{5};

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string describe_exit(ExitStatus status);
// The status text, or the error's text for a failed wait.
std::string describe_exit(const WaitResult& result);

class Child {
 public:
  enum class Stdio : std::uint8_t { Null, Pipe };
  struct Options {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
  };

  // Starts `program` with `args` after it. A name without a slash is looked up in
  // PATH here, before the fork; exec failures in the child come back as errors.
  // The child gets its own process group, default signal dispositions, an empty
  // signal mask, and no descriptor but its three standard streams. Its pipes and
  // pidfd are bound to `ex`, which must be the strand of the owning task.
  static std::expected<Child, ChildError> spawn(const boost::asio::any_io_executor& ex, std::string_view program,
                                                std::span<const std::string> args, Options options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed with its group and reaped: in the
  // background when dropped on a thread of the runtime whose workers it runs
  // on, else within a second or left to a later reaping.
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // The exit status once reaped.
  std::optional<ExitStatus> status() const noexcept { return status_; }

  // The parent's ends of the piped streams (closed objects for streams not piped
  // or already taken).
  boost::asio::writable_pipe take_stdin();
  boost::asio::readable_pipe take_stdout();
  boost::asio::readable_pipe take_stderr();

  // SIGKILL to the child's process group. Nothing happens once it is reaped,
  // nor while a WithheldKills lives.
  std::expected<void, ChildError> kill();

  // Reaps the child if it has ended, without waiting.
  std::expected<std::optional<ExitStatus>, ChildError> try_wait();

  // Suspends until the child has ended and is reaped.
  Awaitable<WaitResult> wait();

  // As wait(), but gives nothing when `limit` passes first; the child keeps
  // running then.
  Awaitable<std::optional<WaitResult>> wait_for(std::chrono::steady_clock::duration limit);

 private:
  Child(const boost::asio::any_io_executor& ex, pid_t pid);
  void kill_and_reap() noexcept;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool gone_ = false;  // reaped by someone else: the pid is no longer ours
  boost::asio::posix::stream_descriptor pidfd_;
  boost::asio::writable_pipe in_;
  boost::asio::readable_pipe out_;
  boost::asio::readable_pipe err_;
};

// For tests: while one lives (in any thread), Child::kill() reports success
// and sends nothing, so any program that ignores its input plays a process
// that outlives SIGKILL, which cannot be made on demand. Dropping a Child
// still kills it, so a test leaves nothing running. Guards may nest.
class WithheldKills {
 public:
  WithheldKills();
  ~WithheldKills();
  WithheldKills(const WithheldKills&) = delete;
  WithheldKills& operator=(const WithheldKills&) = delete;
};

}  // namespace framlet

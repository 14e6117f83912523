#include "runtime/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sys/stat_path.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

extern char** environ;

namespace framlet {
namespace {

namespace asio = boost::asio;

using sys::UniqueFd;

// Moves a descriptor above the standard streams, so that the child's dup2 onto
// 0, 1 and 2 never overwrites another of its sources.
std::expected<void, ChildError> keep_above_stdio(UniqueFd& fd) {
  if (fd.get() >= 3) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(ChildError{errno});
  fd.reset(moved);
  return {};
}

std::expected<void, ChildError> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ChildError{errno});
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (auto kept = keep_above_stdio(read_end); !kept) return kept;
  return keep_above_stdio(write_end);
}

// The program to exec: a name with a slash as it is, a bare name found in PATH
// the way execvp would find it.
std::expected<std::string, ChildError> resolve_program(std::string_view name) {
  if (name.empty()) return std::unexpected(ChildError{ENOENT});
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
  bool denied = false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t colon = dirs.find(':', pos);
    std::string_view dir = dirs.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (const auto st = sys::stat_path(candidate); st && S_ISREG(st->st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = true;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return std::unexpected(ChildError{denied ? EACCES : ENOENT});
}

// Everything the forked child needs, prepared before the fork so that the child
// itself allocates nothing.
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];
  int report;  // CLOEXEC pipe: receives errno when exec fails, EOF when it succeeds
  pid_t parent;
  int max_fd;  // for the fallback when close_range is missing
};

void close_fds(unsigned from, unsigned to, int max_fd) noexcept {
  if (from > to) return;
  if (::close_range(from, to, 0) == 0) return;
  for (unsigned fd = from; fd <= to && fd < static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

// In the forked child: tells the parent why the child did not get to exec.
[[noreturn]] void report_and_exit(int report, int e) noexcept {
  if (::write(report, &e, sizeof e) < 0) {
  }
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void run_child(const ExecPlan& plan) noexcept {
  auto fail = [&](int e) { report_and_exit(plan.report, e); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have died before the death signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) fail(errno);

  // Ignored signals survive exec; handlers do not, but reset them all before
  // unblocking so that none of the parent's handlers can run here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(errno);

  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.stdio[target], target) < 0) fail(errno);
  }
  const auto report = static_cast<unsigned>(plan.report);
  close_fds(3, report - 1, plan.max_fd);
  close_fds(report + 1, ~0U, plan.max_fd);

  ::execve(plan.path, plan.argv, plan.envp);
  report_and_exit(plan.report, errno);
}

int open_fd_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

void reap_blocking(pid_t pid, int* status) noexcept {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status != nullptr) *status = st;
}

// How long dropping a running child waits for it to die of SIGKILL. A process
// stuck in the kernel (a hung V4L2 driver) dies only when it leaves the driver,
// and the service's end must not hang on it.
constexpr std::chrono::milliseconds kReapLimit{1000};

enum class Reap { Reaped, Gone, Running };

// Reaps `pid` if it ends within `limit`; `status` gets its raw status then.
// Gone: someone else reaped it. `pidfd` (or -1) turns readable when the
// process has ended; it stays readable while a dead process is not yet ours to
// reap (a tracer holds it), so the wait goes on in short sleeps then.
Reap reap_within(pid_t pid, int pidfd, std::chrono::milliseconds limit, int& status) noexcept {
  using namespace std::chrono;
  constexpr milliseconds kStep{10};
  const auto deadline = steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Reap::Reaped;
    if (r < 0 && errno == ECHILD) return Reap::Gone;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds::zero()) return Reap::Running;
    const milliseconds step = std::min(left, kStep);
    if (ended || pidfd < 0) {
      std::this_thread::sleep_for(step);
    } else {
      pollfd p{pidfd, POLLIN, 0};
      ended = ::poll(&p, 1, static_cast<int>(step.count())) > 0;
    }
  }
}

// Children dropped before they could be reaped, kept by their pidfd (which,
// unlike a pid, can never name another process). Each later spawn and drop
// reaps those that have ended since; what is left at exit goes to init.
class Abandoned {
 public:
  void add(UniqueFd pidfd) {
    std::lock_guard lock(mutex_);
    pidfds_.push_back(std::move(pidfd));
    count_.store(pidfds_.size(), std::memory_order_relaxed);
  }

  void sweep() noexcept {
    if (count_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mutex_);
    std::erase_if(pidfds_, [](const UniqueFd& fd) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG) != 0) return errno != EINTR;
      return info.si_pid != 0;
    });
    count_.store(pidfds_.size(), std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::vector<UniqueFd> pidfds_;
  std::atomic<std::size_t> count_{0};
};

Abandoned& abandoned() {
  static Abandoned children;
  return children;
}

int error_number(const boost::system::error_code& ec) { return ec.value() != 0 ? ec.value() : EIO; }

// The bounded wait of a drop off the runtime: reaps `pid` if it dies within
// kReapLimit, or leaves it to Abandoned. `status` gets its raw status when reaped.
Reap reap_or_abandon(pid_t pid, asio::posix::stream_descriptor& pidfd, int& status) noexcept {
  const Reap r = reap_within(pid, pidfd.is_open() ? pidfd.native_handle() : -1, kReapLimit, status);
  if (r == Reap::Running && pidfd.is_open()) abandoned().add(UniqueFd(pidfd.release()));
  return r;
}

// A child killed when its owner let go of it, until it is reaped. A reaper
// destroyed before that (the context's end destroys a frame still waiting, or
// one posted to a stopped context that never ran) reaps it with the bounded
// wait on the thread that destroys it, so every child is still reaped or
// handed on at the end of the process.
class KilledChild {
 public:
  KilledChild(pid_t pid, asio::posix::stream_descriptor pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}
  KilledChild(KilledChild&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)) {}
  KilledChild& operator=(KilledChild&&) = delete;
  ~KilledChild() {
    if (pid_ <= 0) return;
    int ignored = 0;
    (void)reap_or_abandon(pid_, pidfd_, ignored);
  }

  asio::posix::stream_descriptor& pidfd() noexcept { return pidfd_; }

  // Reaps the child if it has ended, without waiting; true once it is no
  // longer ours (reaped here, or by someone else).
  bool try_reap() noexcept {
    int ignored = 0;
    if (reap_within(pid_, -1, std::chrono::milliseconds::zero(), ignored) == Reap::Running) return false;
    pid_ = -1;
    return true;
  }

  // Leaves the child to a later spawn or drop, without waiting.
  void abandon() noexcept {
    if (pidfd_.is_open()) abandoned().add(UniqueFd(pidfd_.release()));
    pid_ = -1;
  }

 private:
  pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
};

// Waits on the pidfd, which turns readable once the process has ended; while
// it is readable and the process still cannot be reaped (a tracer holds it),
// it looks again after a pause. A process stuck in the kernel keeps this frame
// and its descriptor until it dies or the runtime ends.
Awaitable<void> reap_in_background(KilledChild child) {
  constexpr std::chrono::milliseconds kPause{50};
  while (!child.try_reap()) {
    auto [ec] = co_await child.pidfd().async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) {
      child.abandon();
      co_return;
    }
    if (child.try_reap()) co_return;
    asio::steady_timer pause(child.pidfd().get_executor(), kPause);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Whether a reaper posted to `ex` is sure to run or to be destroyed by the
// runtime's end: the calling thread belongs to a live runtime (a worker, the
// request thread, a block_on) and `ex` runs on that runtime's workers. Any
// other thread (the runtime's end, a test's bare context) gets the bounded wait.
bool reaped_by_workers(const asio::any_io_executor& ex) noexcept {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) return false;
  const asio::execution_context* workers = &rt->context();
  return &asio::query(ex, asio::execution::context) == workers;
}

// The number of WithheldKills alive.
std::atomic<int> withheld_kills{0};

// SIGKILL to the group of `pid`, or to `pid` alone when the group is gone.
std::expected<void, ChildError> kill_group(pid_t pid) noexcept {
  if (::kill(-pid, SIGKILL) == 0) return {};
  int e = errno;
  if (e == ESRCH) {
    if (::kill(pid, SIGKILL) == 0) return {};
    e = errno;
  }
  return std::unexpected(ChildError{e});
}

}  // namespace

std::string ChildError::message() const { return text::os_error_text(err); }

bool ExitStatus::exited() const noexcept { return WIFEXITED(raw_); }
int ExitStatus::code() const noexcept { return WIFEXITED(raw_) ? WEXITSTATUS(raw_) : -1; }
int ExitStatus::signal() const noexcept { return WIFSIGNALED(raw_) ? WTERMSIG(raw_) : 0; }
bool ExitStatus::core_dumped() const noexcept { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string describe_exit(ExitStatus status) {
  if (status.exited()) return fmt::format("exit status: {}", status.code());
  const int sig = status.signal();
  std::string out = fmt::format("signal: {}", sig);
  if (const char* abbrev = ::sigabbrev_np(sig)) out += fmt::format(" (SIG{})", abbrev);
  if (status.core_dumped()) out += " (core dumped)";
  return out;
}

std::string describe_exit(const WaitResult& result) {
  return result ? describe_exit(*result) : result.error().message();
}

std::expected<Child, ChildError> Child::spawn(const asio::any_io_executor& ex, std::string_view program,
                                              std::span<const std::string> args, Options options) {
  auto error = [](int e) { return std::unexpected(ChildError{e}); };
  // exec would cut an argument at its first NUL byte and run something else.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(program) || std::any_of(args.begin(), args.end(), has_nul)) return error(EINVAL);

  abandoned().sweep();
  auto path = resolve_program(program);
  if (!path) return std::unexpected(path.error());

  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  strings.emplace_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, null_fd, report_r, report_w;
  const bool any_null = options.in == Stdio::Null || options.out == Stdio::Null || options.err == Stdio::Null;
  if (any_null) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return error(errno);
    if (auto kept = keep_above_stdio(null_fd); !kept) return std::unexpected(kept.error());
  }
  if (options.in == Stdio::Pipe) {
    if (auto made = make_pipe(in_r, in_w); !made) return std::unexpected(made.error());
  }
  if (options.out == Stdio::Pipe) {
    if (auto made = make_pipe(out_r, out_w); !made) return std::unexpected(made.error());
  }
  if (options.err == Stdio::Pipe) {
    if (auto made = make_pipe(err_r, err_w); !made) return std::unexpected(made.error());
  }
  if (auto made = make_pipe(report_r, report_w); !made) return std::unexpected(made.error());

  ExecPlan plan{
      .path = path->c_str(),
      .argv = argv.data(),
      .envp = environ,
      .stdio = {options.in == Stdio::Pipe ? in_r.get() : null_fd.get(),
                options.out == Stdio::Pipe ? out_w.get() : null_fd.get(),
                options.err == Stdio::Pipe ? err_w.get() : null_fd.get()},
      .report = report_w.get(),
      .parent = ::getpid(),
      .max_fd = open_fd_limit(),
  };

  // Block every signal across the fork: the child must not run one of our
  // handlers before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return error(fork_error);

  // Also from this side, so that the group exists whichever side runs first.
  ::setpgid(pid, pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  null_fd.reset();
  report_w.reset();

  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    const int e = n < 0 ? errno : exec_error;
    if (n < 0) ::kill(pid, SIGKILL);
    reap_blocking(pid, nullptr);
    return error(e);
  }

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    // The program runs already: it may be as slow to die as any other.
    int ignored = 0;
    (void)reap_within(pid, -1, kReapLimit, ignored);
    return error(e);
  }

  Child child(ex, pid);
  boost::system::error_code ec;
  child.pidfd_.assign(pidfd.release(), ec);
  if (!ec && in_w) child.in_.assign(in_w.release(), ec);
  if (!ec && out_r) child.out_.assign(out_r.release(), ec);
  if (!ec && err_r) child.err_.assign(err_r.release(), ec);
  if (ec) return error(error_number(ec));  // `child` kills and reaps on the way out
  return child;
}

Child::Child(const asio::any_io_executor& ex, pid_t pid) : pid_(pid), pidfd_(ex), in_(ex), out_(ex), err_(ex) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(o.status_),
      gone_(o.gone_),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
    gone_ = o.gone_;
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

asio::writable_pipe Child::take_stdin() { return std::move(in_); }
asio::readable_pipe Child::take_stdout() { return std::move(out_); }
asio::readable_pipe Child::take_stderr() { return std::move(err_); }

std::expected<void, ChildError> Child::kill() {
  if (pid_ <= 0 || status_ || gone_) return {};
  if (withheld_kills.load(std::memory_order_acquire) > 0) return {};
  return kill_group(pid_);
}

std::expected<std::optional<ExitStatus>, ChildError> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0 || gone_) return std::unexpected(ChildError{ECHILD});
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = ExitStatus(st);
    return status_;
  }
  if (r == 0) return std::nullopt;
  const int e = errno;
  if (e == ECHILD) gone_ = true;
  return std::unexpected(ChildError{e});
}

Awaitable<WaitResult> Child::wait() {
  while (true) {
    auto reaped = try_wait();
    if (!reaped) co_return std::unexpected(reaped.error());
    if (*reaped) co_return **reaped;
    auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ChildError{error_number(ec)});
  }
}

Awaitable<std::optional<WaitResult>> Child::wait_for(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto reaped = try_wait();
  if (!reaped) co_return WaitResult(std::unexpected(reaped.error()));
  if (*reaped) co_return WaitResult(**reaped);

  asio::steady_timer timer(co_await asio::this_coro::executor,
                           deadline_after(std::chrono::steady_clock::now(), limit));
  auto first = co_await (wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  if (auto [ec] = std::get<1>(first); ec) co_return WaitResult(std::unexpected(ChildError{error_number(ec)}));
  // It may have ended right at the deadline.
  reaped = try_wait();
  if (reaped && *reaped) co_return WaitResult(**reaped);
  co_return std::nullopt;
}

void Child::kill_and_reap() noexcept {
  abandoned().sweep();
  if (pid_ <= 0 || status_ || gone_) return;
  if (auto reaped = try_wait(); !reaped || *reaped) return;
  (void)kill_group(pid_);  // not kill(): a WithheldKills must not leave a test's child running
  if (pidfd_.is_open() && reaped_by_workers(pidfd_.get_executor())) {
    // Even a child that dies of SIGKILL at once takes its time to exit; a
    // worker serves every other task meanwhile.
    gone_ = true;  // no longer ours to signal or wait for
    KilledChild killed(pid_, std::move(pidfd_));
    const asio::any_io_executor ex = killed.pidfd().get_executor();
    try {
      asio::co_spawn(ex, reap_in_background(std::move(killed)), asio::detached);
    } catch (...) {
      // Whichever of `killed` and the reaper's frame still holds the child
      // reaps it with the bounded wait as it goes.
    }
    return;
  }
  int st = 0;
  switch (reap_or_abandon(pid_, pidfd_, st)) {
    case Reap::Reaped:
      status_ = ExitStatus(st);
      return;
    case Reap::Gone:
    case Reap::Running:
      gone_ = true;  // no longer ours to signal or wait for
      return;
  }
}

WithheldKills::WithheldKills() { withheld_kills.fetch_add(1, std::memory_order_acq_rel); }
WithheldKills::~WithheldKills() { withheld_kills.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace framlet

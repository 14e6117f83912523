#pragma once
// The process's asynchronous runtime: one io_context run by one worker thread
// per available processor, a single-threaded request io_context run by one
// thread of the runtime's own, a thread pool for blocking work, and
// `block_on`, which runs a coroutine to its end on the calling thread. Asio
// stays out of this header: include <boost/asio/...> where its types are used.
//
// The request context carries the request path (the MQTT pump, the request
// dispatcher and the request tasks): with all of them on one thread, handing a
// request or a reply from one to the next is a push onto that thread's queue,
// not the wake-up of another thread. It is not a strand on the workers'
// context: a strand still runs on whichever worker is free, so every hand-over
// through it wakes another thread. Work that waits for long or blocks (child
// processes, file work) does not belong there: recorders run on the workers,
// blocking calls on the pool.
//
// What the request thread may do, then: hand items over through channels,
// one-shots and notifications; read watch cells; take the store's lock (its
// waiters suspend) and work on the store's in-memory index under it; build
// and publish payloads; call libmosquitto on its non-blocking socket; write
// log lines. Nothing that touches a file system: no stat, statvfs, directory
// walk, open, read, write or fsync of a file, and no name lookup; those go
// to the blocking pool (run_blocking), since a disk or a resolver that stalls
// there would stop the MQTT pump and its keep-alive with it.
//
// What the shell that owns the runtime keeps to:
// - Tasks that spawn processes, and any task that must run on the workers
//   (spawn_camera and the like), are given the workers' executor,
//   `context().get_executor()`, never the executor of a coroutine running
//   under block_on: that one is the calling thread's, and every task and fork
//   started there would run on the main thread. Only the request path runs
//   on `request_context()`, and nothing there spawns a process or blocks.
// - Every Child and every pipe or timer is gone before the Runtime is
//   destroyed: they are I/O objects of its contexts. A Task handle may outlive
//   it (it then neither runs nor cancels anything), but a task still running
//   at the end is destroyed unfinished, so shut tasks down first.
// - SIGPIPE stays ignored: a capture that has exited gives EPIPE to the "q"
//   written to it.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
class thread_pool;
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace framlet {

// Target of the runtime's log lines (a task ended by an uncaught exception):
// the service's own, where those lines have always been filtered.
inline constexpr std::string_view kRuntimeTarget = "framlet::app";

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

struct RuntimeError {
  std::string reason;
  const std::string& message() const { return reason; }
};

class Runtime {
 public:
  // Starts one worker per available processor and the request thread; fails
  // when a context or a thread cannot be created.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> build();
  // The same with `workers` workers (at least one): for tests that need to
  // know how many there are.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> build(std::size_t workers);

  // Orderly shutdown: stops the contexts, joins every thread (a call running
  // on the blocking pool is waited for to its end), then destroys the
  // handlers and coroutine frames still queued or suspended, so whatever they
  // own (child processes, descriptors) is released by its destructor.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `work` to completion on the calling thread, which is not a worker,
  // and gives its result (an exception it ends with is rethrown here). The
  // work's own executor belongs to the calling thread: spawn tasks that must
  // run on the workers on `context()`. Not for use from a worker or inside
  // another block_on.
  template <class T>
  T block_on(Awaitable<T> work);

  // The context the workers run.
  boost::asio::io_context& context() noexcept;
  // The single-threaded context of the request path, run by the request thread.
  boost::asio::io_context& request_context() noexcept;
  // The pool for blocking calls (name resolution and the like).
  boost::asio::thread_pool& blocking_pool() noexcept;
  std::size_t worker_count() const noexcept;

  // The runtime of the calling thread when it is a worker, the request
  // thread or inside block_on, else nullptr.
  static Runtime* current() noexcept;
  // The runtime whose request thread is the calling thread, else nullptr:
  // code that may touch what the request context's tasks own without a
  // hand-over checks it first.
  static Runtime* current_request_thread() noexcept;

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  void run_to_end(Awaitable<void> work);

  std::unique_ptr<Impl> impl_;
};

namespace detail {
// A dependent return type keeps this a declaration until it is used, where
// the awaitable is complete.
template <class T, class Executor>
boost::asio::awaitable<void, Executor> store_result(boost::asio::awaitable<T, Executor> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
T Runtime::block_on(Awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    run_to_end(std::move(work));
  } else {
    std::optional<T> out;
    run_to_end(detail::store_result(std::move(work), out));
    return std::move(*out);
  }
}

}  // namespace framlet

#pragma once
// The process's asynchronous runtime: one io_context run by one worker thread
// per available processor, a thread pool for blocking work, and `block_on`,
// which runs a coroutine to its end on the calling thread. Asio stays out of
// this header: include <boost/asio/...> where its types are used.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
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

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

struct RuntimeError {
  std::string reason;
  const std::string& message() const { return reason; }
};

class Runtime {
 public:
  // Starts the workers; fails when a context or a thread cannot be created.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> build();

  // Orderly shutdown: stops the contexts, joins every thread, then destroys
  // the handlers and coroutine frames still queued or suspended, so whatever
  // they own (child processes, descriptors) is released by its destructor.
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
  // The pool for blocking calls (name resolution and the like).
  boost::asio::thread_pool& blocking_pool() noexcept;
  std::size_t worker_count() const noexcept;

  // The runtime of the calling thread when it is a worker or inside
  // block_on, else nullptr.
  static Runtime* current() noexcept;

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

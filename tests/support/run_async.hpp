#pragma once
// The tests' one way to run coroutines: an io_context driven by a few threads,
// the way the service runs its tasks, with each coroutine on a strand of its own.
//
// - Harness: start coroutines with spawn(), then run() the context until no
//   work is left; what a coroutine ended with, besides returning, is kept.
// - run_async(fn): runs the coroutine function `fn` alone on a Harness and
//   gives what it returns (rethrows what it ended with).
// - make_runtime(): a Runtime for tests that need the real one.
// A Harness ignores SIGPIPE, as the service does: coroutines write to pipes of
// children that may have ended.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.hpp"

namespace framlet::test {

class Harness {
 public:
  Harness() { std::signal(SIGPIPE, SIG_IGN); }

  boost::asio::io_context ioc;

  // Starts `body`, a function object giving an Awaitable<void>, on a new strand.
  template <class F>
  void spawn(F body) {
    spawn_on(boost::asio::make_strand(ioc), std::move(body));
  }
  template <class Executor, class F>
  void spawn_on(const Executor& ex, F body) {
    boost::asio::co_spawn(ex, std::move(body), [this](std::exception_ptr e) {
      if (!e) return;
      std::lock_guard lock(mutex_);
      failures_.push_back(std::move(e));
    });
  }

  // Runs the context on `threads` threads until it has no work left; false
  // when `limit` passed first (the context is stopped then).
  bool run(int threads = 4, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run_for(limit); });
    for (auto& t : pool) t.join();
    const bool done = ioc.stopped();
    ioc.stop();
    return done;
  }

  // What the spawned coroutines ended with, besides returning: the texts, and
  // the first exception itself.
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& e : failures_) texts.push_back(describe(e));
    return texts;
  }
  std::exception_ptr first_failure() const {
    std::lock_guard lock(mutex_);
    return failures_.empty() ? nullptr : failures_.front();
  }

 private:
  static std::string describe(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::exception_ptr> failures_;
};

// `fn` is a function object without arguments giving an awaitable; gives what
// the awaitable returns once the context has no work left (work it left running
// in the background included).
template <class F>
auto run_async(F fn) {
  using T = typename decltype(fn())::value_type;
  // Longer than any test may take, so a hung one still ends with a message.
  constexpr auto kLimit = std::chrono::minutes(10);
  Harness h;
  std::optional<T> result;
  h.spawn([&]() -> Awaitable<void> { result.emplace(co_await fn()); });
  if (!h.run(4, kLimit)) throw std::runtime_error("run_async: the coroutine still runs after 10 minutes");
  if (auto e = h.first_failure()) std::rethrow_exception(e);
  return std::move(*result);
}

// One worker per processor, or `workers`; throws when it cannot be built.
inline std::unique_ptr<Runtime> make_runtime(std::optional<std::size_t> workers = std::nullopt) {
  auto rt = workers ? Runtime::build(*workers) : Runtime::build();
  if (!rt) throw std::runtime_error(rt.error().message());
  return std::move(*rt);
}

}  // namespace framlet::test
